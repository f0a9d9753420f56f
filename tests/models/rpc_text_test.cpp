#include "models/rpc_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace strandway::rpc {
namespace {

const std::vector<std::pair<DownloaderStatus::type, std::string>> kStatusNames = {
    {DownloaderStatus::STOP, "STOP"},         {DownloaderStatus::PENDING, "PENDING"},
    {DownloaderStatus::PAUSE, "PAUSE"},       {DownloaderStatus::DOWNLOADING, "DOWNLOADING"},
    {DownloaderStatus::FINISHED, "FINISHED"}, {DownloaderStatus::CONVERTED, "CONVERTED"},
    {DownloaderStatus::ERRORS, "ERRORS"},
};

const std::vector<std::pair<MediaOperationType::type, std::string>> kOperationNames = {
    {MediaOperationType::OPEN, "OPEN"},
    {MediaOperationType::PLAY, "PLAY"},
    {MediaOperationType::REMOVE, "REMOVE"},
};

TEST(RpcTextTest, EveryValueHasItsNameBothWays) {
  for (const auto& [status, name] : kStatusNames) {
    SCOPED_TRACE(name);
    EXPECT_EQ(String(status), name);
    EXPECT_EQ(MarshalText(status), name);
    Result<DownloaderStatus::type> parsed = DownloaderStatusFromString(name);
    ASSERT_TRUE(parsed.ok()) << parsed.status().message();
    EXPECT_EQ(parsed.value(), status);
  }
  for (const auto& [op, name] : kOperationNames) {
    SCOPED_TRACE(name);
    EXPECT_EQ(String(op), name);
    EXPECT_EQ(MarshalText(op), name);
    Result<MediaOperationType::type> parsed = MediaOperationTypeFromString(name);
    ASSERT_TRUE(parsed.ok()) << parsed.status().message();
    EXPECT_EQ(parsed.value(), op);
  }
}

TEST(RpcTextTest, ValuesOutsideTheEnumerationsAreUnset) {
  for (int value : {7, -1, 1000}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(String(static_cast<DownloaderStatus::type>(value)), "<UNSET>");
  }
  for (int value : {0, 4, -1}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(String(static_cast<MediaOperationType::type>(value)), "<UNSET>");
  }
}

TEST(RpcTextTest, OnlyExactNamesParse) {
  for (const char* text :
       {"Downloading", "downloading", "DOWNLOADING ", " STOP", "", "<UNSET>", "3", "OPEN"}) {
    SCOPED_TRACE(std::string("\"") + text + "\"");
    Result<DownloaderStatus::type> parsed = DownloaderStatusFromString(text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.status().message(), "not a valid DownloaderStatus string");
  }
  for (const char* text : {"open", "Play", "REMOVE\n", "", "<UNSET>", "1", "STOP"}) {
    SCOPED_TRACE(std::string("\"") + text + "\"");
    Result<MediaOperationType::type> parsed = MediaOperationTypeFromString(text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.status().message(), "not a valid MediaOperationType string");
  }
}

TEST(RpcTextTest, UnmarshalTextSetsTheTargetOnlyOnSuccess) {
  DownloaderStatus::type status = DownloaderStatus::PAUSE;
  Status error = UnmarshalText("Downloading", &status);
  EXPECT_EQ(error.message(), "not a valid DownloaderStatus string");
  EXPECT_EQ(status, DownloaderStatus::PAUSE);
  EXPECT_TRUE(UnmarshalText("FINISHED", &status).ok());
  EXPECT_EQ(status, DownloaderStatus::FINISHED);

  MediaOperationType::type op = MediaOperationType::PLAY;
  error = UnmarshalText("remove", &op);
  EXPECT_EQ(error.message(), "not a valid MediaOperationType string");
  EXPECT_EQ(op, MediaOperationType::PLAY);
  EXPECT_TRUE(UnmarshalText("REMOVE", &op).ok());
  EXPECT_EQ(op, MediaOperationType::REMOVE);
}

}  // namespace
}  // namespace strandway::rpc

/*
 * Runs SegmentFetcher against a test HTTP server and judges it by what is left on disk and what
 * the server saw. Each test puts bodies, and sometimes scripted answers, on the server, describes
 * the transfers as SegmentJob values and calls Run, which returns one Status for the whole list.
 * The checks then compare the files in the scratch folder with the served bytes, count the
 * requests per path and look for leftover .part files. The fixture shares its server, folder and
 * stop flag with the fetchers a test creates.
 */
#include "hopper/segment_fetcher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/timings.h"
#include "support/engine_process.h"
#include "support/media_http_server.h"
#include "support/scratch_dir.h"

namespace strandway::hopper {
namespace {

using strandway::testing::MediaHttpServer;
using strandway::testing::ReadFile;
using strandway::testing::ScratchDir;
using strandway::testing::TestBytes;

// The error messages quote the first 24 bytes of this page, so changing its beginning changes the
// text the tests expect.
constexpr char kHtmlPage[] =
    "<!DOCTYPE html>\n<html><head><title>Please wait</title></head><body></body></html>\n";

// `count` MPEG-TS packets, each different.
std::string TsPackets(int count) {
  std::string packets;
  // One sync byte and 187 others make the 188 bytes of a packet, so 40 packets are 7520 bytes.
  for (int i = 0; i < count; ++i) packets += '\x47' + TestBytes(187, static_cast<uint32_t>(i));
  return packets;
}

std::string Encrypted(const std::string& plain, const AesBlock& key, const AesBlock& iv) {
  // CBC padding adds between 1 and 16 bytes, so 16 spare bytes are enough for any input.
  std::string cipher(plain.size() + 16, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int length = 0, last = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &length,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  // The last padded block goes right behind what the update wrote. For 5640 bytes the update gives
  // 5632 and this call 16, so the resize below keeps 5648.
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(cipher.data()) + length, &last);
  EVP_CIPHER_CTX_free(ctx);
  cipher.resize(static_cast<size_t>(length + last));
  return cipher;
}

class SegmentFetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test talks to a server that
    // did not start.
    ASSERT_TRUE(server_.ready());
    // Starting from the current timings leaves all but these two values as they were.
    Timings timings = GetTimings();
    timings.resume_wait = std::chrono::milliseconds(10);
    timings.stall_limit = std::chrono::seconds(2);
    SetTimings(timings);
  }

  // The name serves as both the URL path and the file name: "s1" is read from "/s1" and written to
  // "s1" in the scratch folder. The label is what a failing run puts in its message. Tests fill in
  // range, aes or format afterwards.
  SegmentJob Job(const std::string& name, std::string label = "") {
    return SegmentJob{label.empty() ? name : label, server_.Url("/" + name), std::nullopt,
                      dir_.path() + "/" + name, std::nullopt};
  }

  // Names of files left in the folder that are not complete segments.
  std::vector<std::string> PartFiles() const {
    std::vector<std::string> parts;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      // Only the last suffix counts, so "seg_1.ts.part" is listed and "seg_1.ts" is not.
      if (entry.path().extension() == ".part") parts.push_back(entry.path().string());
    }
    return parts;
  }

  MediaHttpServer server_;
  ScratchDir dir_;
  // Atomic because the stop test sets it from a second thread while Run is still working.
  std::atomic<bool> stop_{false};
};

TEST_F(SegmentFetcherTest, FetchesEveryJobAndTriesAFailedOneAgain) {
  std::vector<SegmentJob> jobs;
  for (int i = 1; i <= 6; ++i) {
    server_.Serve("/s" + std::to_string(i), TestBytes(100000 + i, i));
    jobs.push_back(Job("s" + std::to_string(i)));
  }
  // Scripted answers are used up before the served body: 503, then 500, then the segment, which
  // makes the three requests expected below.
  server_.Script("/s3", {MediaHttpServer::Scripted(503), MediaHttpServer::Scripted(500)});
  int64_t bytes = 0;
  std::vector<size_t> done;
  FetchCallbacks callbacks;
  callbacks.on_bytes = [&](int64_t n) { bytes += n; };
  callbacks.on_bytes_lost = [&](int64_t n) { bytes -= n; };
  callbacks.on_done = [&](size_t job, int64_t size) {
    done.push_back(job);
    // Jobs are numbered from 0 but the segments from 1: job 2 is "/s3" with 100003 bytes.
    EXPECT_EQ(size, 100000 + static_cast<int64_t>(job) + 1);
  };

  ASSERT_TRUE(
      SegmentFetcher({{"Referer", "https://page.example/"}}, stop_).Run(jobs, callbacks).ok());
  for (int i = 1; i <= 6; ++i) {
    EXPECT_EQ(ReadFile(dir_.path() + "/s" + std::to_string(i)), TestBytes(100000 + i, i)) << i;
  }
  // The two failed attempts at "/s3" must not be reported as done, so six jobs give six calls.
  EXPECT_EQ(done.size(), 6u);
  EXPECT_EQ(server_.Requests("/s3").size(), 3u);
  EXPECT_EQ(server_.Requests("/s1").size(), 1u);
  EXPECT_LE(server_.MostAtOnce(), kConcurrentTransfers);
  EXPECT_TRUE(PartFiles().empty());
}

TEST_F(SegmentFetcherTest, AServerThatLimitsEachConnectionIsReadOverMoreTransfers) {
  // 48 segments at 128 KiB/s per connection: about 2 s with the first
  // transfers, then more.
  std::vector<SegmentJob> jobs;
  // At this rate 64 KiB takes 0.5 s, so the 48 segments need 24 s of transfer time between them.
  for (int i = 1; i <= 48; ++i) {
    server_.Serve("/t" + std::to_string(i),
                  MediaHttpServer::File(TestBytes(64 << 10, i), 128 << 10));
    jobs.push_back(Job("t" + std::to_string(i)));
  }
  ASSERT_TRUE(SegmentFetcher({}, stop_).Run(jobs, {}).ok());
  for (int i = 1; i <= 48; ++i) {
    EXPECT_EQ(ReadFile(dir_.path() + "/t" + std::to_string(i)), TestBytes(64 << 10, i)) << i;
  }
  // Equality checks both sides: the fetcher must reach the higher limit and must not pass it.
  EXPECT_EQ(server_.MostAtOnce(), kMostConcurrentTransfers);
}

TEST_F(SegmentFetcherTest, ASegmentThatKeepsFailingEndsTheRunNamingItAndTheAnswer) {
  server_.Serve("/a", TestBytes(1000));
  // Nothing is served at "/missing", hence the 404. The labels differ from the names, so the
  // message shows which of the two was used.
  std::vector<SegmentJob> jobs = {Job("a", "segment 1 of 2"), Job("missing", "segment 2 of 2")};
  Status result = SegmentFetcher({}, stop_).Run(jobs, {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message(), "segment 2 of 2: the server answered 404 Not Found");
  EXPECT_EQ(server_.Requests("/missing").size(), static_cast<size_t>(kSegmentAttempts));
  EXPECT_TRUE(PartFiles().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/missing"));
}

TEST_F(SegmentFetcherTest, AnHtmlPageInPlaceOfASegmentIsTriedAgainThenFailsNamingIt) {
  server_.Serve("/seg_1.ts", TsPackets(40));
  MediaHttpServer::File page(kHtmlPage);
  page.content_type = "text/html";
  server_.Serve("/seg_2.ts", page);
  std::vector<SegmentJob> jobs = {Job("seg_1.ts", "segment 1 of 2"),
                                  Job("seg_2.ts", "segment 2 of 2")};
  for (SegmentJob& job : jobs) job.format = SegmentFormat::kMpegTsOrPackedAudio;

  Status result = SegmentFetcher({}, stop_).Run(jobs, {});
  ASSERT_FALSE(result.ok());
  // The quoted beginning is 24 bytes long: 15 for the doctype, one newline shown as \x0a, 6 for
  // "<html>" and 2 more.
  EXPECT_EQ(result.message(), "segment 2 of 2: the answer from " + server_.Url("/seg_2.ts") +
                                  " is not MPEG-TS or packed audio: it is an HTML page beginning "
                                  "\"<!DOCTYPE html>\\x0a<html><h\"");
  EXPECT_EQ(server_.Requests("/seg_2.ts").size(), static_cast<size_t>(kSegmentAttempts));
  EXPECT_FALSE(std::filesystem::exists(jobs[1].path));
  EXPECT_TRUE(PartFiles().empty());
}

TEST_F(SegmentFetcherTest, ASegmentAfterATransientHtmlAnswerIsKept) {
  // Encrypted, the page and the segment are told apart by what they decrypt to.
  const AesBlock key = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  const AesBlock iv = SequenceIv(3);
  const std::string segment = TsPackets(30);
  // Each round has its own file name, so the request count and the file of the first cannot affect
  // the second.
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    const std::string name = encrypted ? "enc.ts" : "plain.ts";
    server_.Serve("/" + name, encrypted ? Encrypted(segment, key, iv) : segment);
    // The status is 200, so only the content gives the page away. It is encrypted with the
    // segment's key and IV so that it decrypts to readable HTML instead of failing as a bad
    // cipher.
    server_.Script("/" + name, {MediaHttpServer::Scripted(
                                   200, encrypted ? Encrypted(kHtmlPage, key, iv) : kHtmlPage,
                                   {{"Content-Type", "text/html"}})});
    SegmentJob job = Job(name);
    job.format = SegmentFormat::kMpegTsOrPackedAudio;
    if (encrypted) job.aes.emplace(key, iv);
    // The total is of bytes as transferred, before decryption: 5640 for the plain segment and 5648
    // for the encrypted one, padding included.
    int64_t bytes = 0;
    FetchCallbacks callbacks;
    callbacks.on_bytes = [&](int64_t n) { bytes += n; };
    callbacks.on_bytes_lost = [&](int64_t n) { bytes -= n; };

    Status result = SegmentFetcher({}, stop_).Run({job}, callbacks);
    ASSERT_TRUE(result.ok()) << result.message();
    EXPECT_EQ(ReadFile(job.path), segment);
    EXPECT_EQ(server_.Requests("/" + name).size(), 2u);
    // The page's bytes are taken back from the count.
    EXPECT_EQ(bytes,
              static_cast<int64_t>(encrypted ? segment.size() / 16 * 16 + 16 : segment.size()));
    EXPECT_TRUE(PartFiles().empty());
  }
}

TEST_F(SegmentFetcherTest, ARangeIsCutFromAServerThatSendsTheWholeResource) {
  const std::string whole = TestBytes(300000);
  server_.Serve("/single.ts", whole);
  SegmentJob job = Job("single.ts");
  // Offset and length become an inclusive range in the request: 120000 + 50000 - 1 = 169999.
  job.range = ByteRange{120000, 50000};
  ASSERT_TRUE(SegmentFetcher({}, stop_).Run({job}, {}).ok());
  EXPECT_EQ(ReadFile(job.path), whole.substr(120000, 50000));
  EXPECT_EQ(server_.RangesAsked("/single.ts"), std::vector<std::string>{"bytes=120000-169999"});
}

TEST_F(SegmentFetcherTest, AnEncryptedSegmentIsWrittenDecrypted) {
  const AesBlock key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const AesBlock iv = SequenceIv(7);
  // One byte more than 4375 whole blocks: the cipher is 70016 bytes, and the 15 bytes of padding
  // must not reach the file.
  const std::string plain = TestBytes(70001);
  std::string cipher(plain.size() + 16, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int length = 0, last = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data()), 1);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &length,
                              reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())),
            1);
  ASSERT_EQ(
      EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(cipher.data()) + length, &last), 1);
  EVP_CIPHER_CTX_free(ctx);
  cipher.resize(static_cast<size_t>(length + last));
  server_.Serve("/enc.ts", cipher);

  SegmentJob job = Job("enc.ts");
  job.aes.emplace(key, iv);
  ASSERT_TRUE(SegmentFetcher({}, stop_).Run({job}, {}).ok());
  EXPECT_EQ(ReadFile(job.path), plain);

  // The wrong key leaves nothing behind.
  std::filesystem::remove(job.path);
  AesBlock wrong_key = key;
  // Changing one key byte from 16 to 0 garbles each decrypted block, so the padding at the end no
  // longer fits.
  wrong_key[15] = 0;
  job.aes.emplace(wrong_key, iv);
  Status wrong = SegmentFetcher({}, stop_).Run({job}, {});
  EXPECT_FALSE(wrong.ok());
  // The file of the successful run was removed above, so one found here would come from the failed
  // run.
  EXPECT_FALSE(std::filesystem::exists(job.path));
  EXPECT_TRUE(PartFiles().empty());
}

TEST_F(SegmentFetcherTest, AStopEndsTheRunSoonAndLeavesNoPartFile) {
  // 1 MiB at 20000 bytes per second takes about 52 s, so a run that ends within 5 s was ended by
  // the stop.
  server_.Serve("/slow", MediaHttpServer::File(TestBytes(1 << 20), 20000));
  std::thread stopper([this] {
    // Waiting for the request, and then a little longer, makes the stop arrive in the middle of a
    // transfer and not before it starts.
    ASSERT_TRUE(server_.WaitForRequests("/slow", 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop_.store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  Status result = SegmentFetcher({}, stop_).Run({Job("slow")}, {});
  // Joined before the checks, as destroying a thread that is still joinable ends the whole
  // program.
  stopper.join();
  EXPECT_EQ(result.message(), "stopped");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(PartFiles().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/slow"));
}

}  // namespace
}  // namespace strandway::hopper

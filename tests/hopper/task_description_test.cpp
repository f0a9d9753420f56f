/*
 * Checks how a download's JSON description is turned into a task, both from text the engine's own
 * writer produces and from text written by hand. The first test sends a media item through writer
 * and parser, so a change to the format on one side alone shows up here. The others feed the
 * parser tables of small JSON objects and compare either the fields read or a piece of the error
 * message. Together they separate input that refuses the whole task from input that is merely
 * ignored.
 */
#include "hopper/task_description.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "models/base64.h"
#include "operations/streamer/plugin_task_description.h"

namespace strandway::hopper {
namespace {

TEST(TaskDescriptionTest, ReadsWhatTheEngineWrites) {
  rpc::MediaItem item;
  item.meta.uuid = "0b9f3c4e-8a57-4d2b-9a61-2f0c5e7d1a33";
  item.meta.page = "https://example.com/watch?v=1&t=2";
  item.meta.path = "/home/u/Videos/A <b> & c.mp4";
  // The title goes in as Base64 and is expected back as plain text, so the decoding has to happen
  // exactly once between writer and parser.
  item.meta.title = EncodeBase64("A <b> & c");
  item.meta.http_headers = {{"Referer", "https://example.com/"}, {"User-Agent", "UA/1"}};
  item.chunks.emplace_back();
  item.chunks.back().url = "https://cdn.example.com/a/master.m3u8?x=1&y=2";

  Result<TaskDescription> task = ParseTaskDescription(HopperTaskDescription(item));
  ASSERT_TRUE(task.ok()) << task.status().message();
  EXPECT_EQ(task.value().uuid, item.meta.uuid);
  EXPECT_EQ(task.value().url, item.chunks[0].url);
  EXPECT_EQ(task.value().path, item.meta.path);
  EXPECT_EQ(task.value().page_url, item.meta.page);
  EXPECT_EQ(task.value().title, "A <b> & c");
  // The item sets no bit rate, so this value comes from the writer or the parser.
  EXPECT_EQ(task.value().bitrate, "best");
  EXPECT_EQ(task.value().headers, item.meta.http_headers);
}

TEST(TaskDescriptionTest, RefusesIncompleteTextAndDropsHeadersThatWouldSplitARequest) {
  struct Case {
    std::string json;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"", "not a JSON object"},
      {"[1]", "not a JSON object"},
      {R"({"url":"https://h/a.m3u8","path":"/t/a.mp4"})", "no uuid"},
      {R"({"uuid":"u","path":"/t/a.mp4"})", "no playlist address"},
      {R"({"uuid":"u","url":"https://h/a.m3u8","path":""})", "no target file"},
      {R"({"headers":null,"uuid":"u","url":"https://h/a.m3u8","path":"/t/a.mp4"})", ""},
  };
  for (const Case& c : cases) {
    Result<TaskDescription> task = ParseTaskDescription(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(task.ok()) << c.json;
    } else {
      // Must be an ASSERT: it ends the test before an error message is read from a result that
      // succeeded.
      ASSERT_FALSE(task.ok()) << c.json;
      EXPECT_NE(task.status().message().find(c.error), std::string::npos) << c.json;
    }
  }

  // In the raw string \r\n and \n are JSON escapes, which become real line breaks only once
  // parsed. B has one in its value, C in its name, and E is a number instead of a string; each is
  // dropped alone, so the task is still accepted with A.
  Result<TaskDescription> task = ParseTaskDescription(
      R"({"headers":{"A":"1","B":"x\r\nHost: evil","C\nD":"2","E":3},"uuid":"u",)"
      R"("url":"https://h/a.m3u8","path":"/t/a.mp4"})");
  ASSERT_TRUE(task.ok());
  EXPECT_EQ(task.value().headers, (std::map<std::string, std::string>{{"A", "1"}}));
}

TEST(TaskDescriptionTest, ReadsTheHeightCapAndTheAudioChoice) {
  struct Case {
    std::string selection;  // the JSON members after "path"
    int max_height;
    std::string audio;
    std::string error;  // empty: accepted
  };
  // An unusable height (-5, "12a", 1e30) yields 0 and the task stands, whereas an unknown audio
  // format refuses it. Both members are read inside "selection" or beside it, and "M4A" comes back
  // in lower case.
  const Case cases[] = {
      {R"("selection":{"bitrate":"best"})", 0, "", ""},
      {R"("selection":{"bitrate":"best","height":720})", 720, "", ""},
      {R"("selection":{"bitrate":"best","height":"480"})", 480, "", ""},
      {R"("selection":{"bitrate":"best"},"height":360)", 360, "", ""},
      {R"("selection":{"bitrate":"best","height":-5})", 0, "", ""},
      {R"("selection":{"bitrate":"best","height":"12a"})", 0, "", ""},
      {R"("selection":{"bitrate":"best","height":1e30})", 0, "", ""},
      {R"("selection":{"bitrate":"best"},"audio":"mp3")", 0, "mp3", ""},
      {R"("selection":{"bitrate":"best","audio":"M4A","height":1080})", 1080, "m4a", ""},
      {R"("selection":{"bitrate":"best"},"audio":"wav")", 0, "", "neither mp3 nor m4a"},
  };
  for (const Case& c : cases) {
    // The fixed part ends in a comma, so a case's selection must hold at least one member to give
    // valid JSON.
    const std::string json =
        R"({"uuid":"u","url":"https://h/a.m3u8","path":"/t/a.mp4",)" + c.selection + "}";
    Result<TaskDescription> task = ParseTaskDescription(json);
    if (!c.error.empty()) {
      ASSERT_FALSE(task.ok()) << json;
      EXPECT_NE(task.status().message().find(c.error), std::string::npos) << json;
      continue;
    }
    ASSERT_TRUE(task.ok()) << json << ": " << task.status().message();
    EXPECT_EQ(task.value().bitrate, "best") << json;
    EXPECT_EQ(task.value().max_height, c.max_height) << json;
    EXPECT_EQ(task.value().audio, c.audio) << json;
  }
}

}  // namespace
}  // namespace strandway::hopper

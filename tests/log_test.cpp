/*
 * Checks log_print by sending its output to string streams and to custom stream buffers, then
 * comparing what arrives with the exact text expected. The first tests cover formatting, flushing,
 * the returned stream and the fallback when formatting fails. The later ones cover threads: lines
 * written at once to one stream must not mix, and the mutex from __get_mutex() must be held during
 * a write. RecordingBuffer counts flushes, while MutexProbe tests the lock from inside the write
 * itself.
 */
#include "torvane/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "torvane/calibration_parameters.hpp"

namespace {

TEST(LogPrint, FormatsOneFlushedLine) {
  const std::string big(5000, 'k');
  struct Case {
    const char* what;
    std::string line;
    std::string expected;
  };
  auto one = [](const std::string& format, const std::string& arg) {
    std::ostringstream os;
    log_print(os, format, arg);
    return os.str();
  };
  // With no arguments the format still goes through the formatter, so "100%% done" must come out
  // as "100% done".
  auto none = [](const std::string& format) {
    std::ostringstream os;
    log_print(os, format);
    return os.str();
  };
  const Case cases[] = {
      {"the library's own line", one("Failed to open file: %s", "/no/such.yml"),
       "Failed to open file: /no/such.yml\n"},
      {"no conversion", none("plain text"), "plain text\n"},
      {"escaped percent", none("100%% done"), "100% done\n"},
      {"surplus argument ignored", one("no conversion", "extra"), "no conversion\n"},
      {"percent inside an argument is literal", one("<%s>", "50%s %d"), "<50%s %d>\n"},
      {"empty format", none(""), "\n"},
      {"empty argument", one("%s", ""), "\n"},
      {"several kilobytes, nothing cut", one("[%s]", big), "[" + big + "]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.line, c.expected);
  }
}

// A stream buffer that records what it receives and how often it is flushed.
class RecordingBuffer : public std::streambuf {
 public:
  std::string text;
  int flushes = 0;

 protected:
  // No put area is ever set, so each character written ends up here. not_eof turns an eof argument
  // into another value, because returning eof would report a failed write.
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) text += traits_type::to_char_type(c);
    return traits_type::not_eof(c);
  }
  // Flushing the stream lands here. A return of -1 would make the stream set its badbit.
  int sync() override {
    ++flushes;
    return 0;
  }
};

TEST(LogPrint, FlushesEveryLineEvenAnEmptyOne) {
  RecordingBuffer buffer;
  std::ostream os(&buffer);
  log_print(os, "%s", std::string(""));
  EXPECT_EQ(buffer.text, "\n");
  EXPECT_EQ(buffer.flushes, 1);
  log_print(os, "second");
  EXPECT_EQ(buffer.text, "\nsecond\n");
  EXPECT_EQ(buffer.flushes, 2);
}

TEST(LogPrint, TwoArgumentsAndChaining) {
  std::ostringstream os;
  log_print(os, "%s and %s", std::string("a"), std::string("b")) << "after";
  EXPECT_EQ(os.str(), "a and b\nafter");
}

TEST(LogPrint, FormatterFailureWritesTheBareFormat) {
  // A wide-string conversion over bytes that form no valid wide character
  // makes the formatter fail with a negative length.
  std::ostringstream os;
  log_print(os, "%ls", std::string("\xff\xff\xff\x7f"));
  EXPECT_EQ(os.str(), "%ls\n");
}

TEST(LogPrint, FailedStreamTakesNothingAndIsReturned) {
  std::ostringstream os;
  os.setstate(std::ios::badbit);
  // Addresses are compared to show that the very stream passed in comes back, even though it is
  // unusable.
  EXPECT_EQ(&log_print(os, "lost %s", std::string("line")), &os);
  EXPECT_EQ(os.str(), "");
}

TEST(LogPrint, ConcurrentLinesArriveWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::stringstream out;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &out] {
      // Long lines, so an unserialised write would be split.
      const std::string body(3000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) log_print(out, "%s:%s", std::to_string(t), body);
    });
  }
  // The join must come before the reading below, which takes no lock on the stream.
  for (std::thread& th : threads) th.join();

  std::map<int, int> per_thread;
  std::string line;
  int total = 0;
  while (std::getline(out, line)) {
    ++total;
    ASSERT_GE(line.size(), 2u);
    // One digit is enough to name the thread only while kThreads is at most 10. Thread 1, for
    // example, writes "1:" and then 3000 times 'b'.
    const int t = line[0] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 20);
    ASSERT_EQ(line, std::to_string(t) + ":" + std::string(3000, static_cast<char>('a' + t)));
    ++per_thread[t];
  }
  EXPECT_EQ(total, kThreads * kLines);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(per_thread[t], kLines);
}

// A stream buffer that, whenever it is written to, asks from another thread
// whether the exported diagnostic mutex is free, and notes the answers.
class MutexProbe : public std::stringbuf {
 public:
  std::vector<bool> held;

 protected:
  // Both write paths are overridden, since a stream may pass on a block or a single character. The
  // probe runs before the text is stored, while the writer is still inside its call.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    Probe();
    return std::stringbuf::xsputn(s, n);
  }
  int_type overflow(int_type c) override {
    Probe();
    return std::stringbuf::overflow(c);
  }

 private:
  // The try needs a thread of its own: try_lock by a thread that already owns a std::mutex is
  // undefined. The join makes the answer ready before it is read.
  void Probe() {
    bool free = false;
    std::thread([&free] {
      free = __get_mutex().try_lock();
      if (free) __get_mutex().unlock();
    }).join();
    held.push_back(!free);
  }
};

// The application's instantiations and the library's own lines take the one
// mutex the library exports: it is held whenever either writes.
TEST(LogPrint, LibraryAndApplicationShareTheMutex) {
  MutexProbe app_buffer;
  std::ostream app_out(&app_buffer);
  log_print(app_out, "%s %s", std::string("app"), std::string("line"));
  EXPECT_EQ(app_buffer.str(), "app line\n");
  // Without this check an empty list would also count zero unheld writes, and the test would pass
  // without having probed.
  ASSERT_FALSE(app_buffer.held.empty());
  EXPECT_EQ(std::count(app_buffer.held.begin(), app_buffer.held.end(), false), 0)
      << "the application's line was written without the mutex";

  // The library writes its line to std::cerr.
  MutexProbe lib_buffer;
  std::streambuf* const cerr_buffer = std::cerr.rdbuf(&lib_buffer);
  torvane::CalibrationParameters params;
  params.Load("/nonexistent-dir/calibration.yml");
  // Put back before the checks, since a failed ASSERT returns at once and would leave std::cerr
  // pointing at a destroyed local buffer.
  std::cerr.rdbuf(cerr_buffer);
  EXPECT_EQ(lib_buffer.str(), "Failed to open file: /nonexistent-dir/calibration.yml\n");
  ASSERT_FALSE(lib_buffer.held.empty());
  EXPECT_EQ(std::count(lib_buffer.held.begin(), lib_buffer.held.end(), false), 0)
      << "the library's line was written without the mutex";
}

}  // namespace

/*
 * Tests the logging utilities: per-level printing to standard error, FATAL and failed CHECKs
 * ending the process with their exit codes, sink redirection, printf-style formatting,
 * wide-to-narrow conversion and ASCII lowercasing. Death tests run the fatal paths in a child
 * process and match the exact stderr text, so any change to a message prefix or newline breaks
 * them. The sink test installs a sink and must remove it before returning, because the sink is
 * process-wide and holds a pointer into the test's stack.
 */
#include "util/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace util {
namespace {

using ::testing::Eq;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// INFO prints nothing and USER prints without a prefix. An out-of-range level also prints nothing
// and does not end the process, because the destructor checks the range before calling
// LogLevelName.
TEST(LoggingTest, PrintingRulesPerLevel) {
  struct Case {
    LogLevel level;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {LogLevel::INFO, ""},
      {LogLevel::USER, "Stopping...\n"},
      {LogLevel::WARNING, "WARNING: Stopping...\n"},
      {LogLevel::ERROR, "ERROR: Stopping...\n"},
      {static_cast<LogLevel>(-1), ""},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    // The temporary LogMessage is destroyed at the end of this statement, so its text reaches
    // stderr before the capture is read.
    LogMessage(c.level, __FILE__, __LINE__).stream() << "Stopping...";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.expected)
        << "level " << static_cast<int>(c.level);
  }
}

TEST(LoggingTest, StreamsStringsAndIntegersInDecimal) {
  ::testing::internal::CaptureStderr();
  // Signed and unsigned integers are streamed in plain decimal. 4294967295 is the largest 32-bit
  // unsigned value, so no wraparound to a negative number may appear.
  LOG(ERROR) << "Failed to initialise Ping: " << -4092 << " " << 4294967295u << " " << std::string("x");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ERROR: Failed to initialise Ping: -4092 4294967295 x\n");
}

TEST(LoggingDeathTest, FatalExitsWithItsCode) {
  // LOG(FATAL, 0) exits with status 0 and still prints the FATAL line. A plain LOG(FATAL) uses
  // kFatalExitCode, which is 37.
  EXPECT_EXIT(LOG(FATAL, 0) << "Unable to create engine: " << 1, ExitedWithCode(0),
              Eq("FATAL: Unable to create engine: 1\n"));
  EXPECT_EXIT(LOG(FATAL) << "internal", ExitedWithCode(37), Eq("FATAL: internal\n"));
}

// Normal process exit: exit handlers run after a FATAL statement.
TEST(LoggingDeathTest, FatalRunsExitHandlers) {
  // The handler's line comes after the FATAL line. This shows the process ends through std::exit,
  // which runs registered atexit handlers.
  EXPECT_EXIT(
      {
        std::atexit([] { std::fputs("exit handler ran\n", stderr); });
        LOG(FATAL) << "bye";
      },
      ExitedWithCode(37), Eq("FATAL: bye\nexit handler ran\n"));
}

TEST(LoggingDeathTest, FailedChecksPrintExactText) {
  const int r = -3;
  // The macro stringifies the expression after CHECK_EQ wraps each operand in parentheses, giving
  // "(r) == (0)". The streamed detail follows ": ".
  EXPECT_EXIT(CHECK_EQ(r, 0) << "detail " << 5, ExitedWithCode(37),
              Eq("FATAL: CHECK failed: (r) == (0): detail 5\n"));
  // With nothing streamed, the message still ends in ": ", because the macro always appends that
  // separator.
  EXPECT_EXIT(CHECK(r > 0), ExitedWithCode(37), Eq("FATAL: CHECK failed: r > 0: \n"));
}

TEST(LoggingDeathTest, LogLevelNameOutOfRange) {
  // Level 5 passes the ">= 0" check and fails the "< 5" check, so the message quotes that second
  // condition.
  EXPECT_EXIT(LogLevelName(static_cast<LogLevel>(5)), ExitedWithCode(37),
              Eq("FATAL: CHECK failed: static_cast<int>(level) < 5: "
                 "LogLevelName: level out of range, there are only 5 levels.\n"));
  EXPECT_EXIT(LogLevelName(static_cast<LogLevel>(-1)), ExitedWithCode(37),
              HasSubstr("LogLevelName: level out of range"));
}

TEST(LoggingTest, LogLevelNames) {
  EXPECT_STREQ(LogLevelName(LogLevel::INFO), "INFO");
  EXPECT_STREQ(LogLevelName(LogLevel::USER), "USER");
  EXPECT_STREQ(LogLevelName(LogLevel::FATAL), "FATAL");
}

// calls is 0, so the if is false and the else branch must run. Without the switch wrapper in
// CHECK, that else would attach to the macro's own if.
TEST(LoggingTest, CheckBindsAsWrittenAndEvaluatesOnce) {
  int calls = 0;
  auto next = [&calls] { return ++calls; };
  bool took_else = false;
  // An unbraced if/else around a check must keep its else.
  if (calls == 1)
    CHECK(false);
  else
    took_else = true;
  EXPECT_TRUE(took_else);

  // Both checks pass, so nothing streamed after them is evaluated. calls ending at 2 shows each
  // next() ran exactly once.
  CHECK_EQ(next(), 1) << "never streamed";
  CHECK(next() == 2);
  EXPECT_EQ(calls, 2);
}

// Records every finished message into a vector owned by the caller. The vector must outlive the
// sink, or the test must remove the sink first.
class RecordingSink : public LogSink {
 public:
  struct Entry {
    LogLevel level;
    std::string source_file;
    int32_t line;
    std::string text;
    int32_t exit_code;
  };
  explicit RecordingSink(std::vector<Entry>* entries) : entries_(entries) {}
  void Write(LogLevel level, const std::string& source_file, int32_t line, const std::string& text,
             int32_t exit_code) override {
    entries_->push_back({level, source_file, line, text, exit_code});
  }

 private:
  std::vector<Entry>* entries_;
};

TEST(LoggingTest, SinkReceivesFatalAndProcessContinues) {
  std::vector<RecordingSink::Entry> entries;
  SetLogSink(std::make_unique<RecordingSink>(&entries));
  ::testing::internal::CaptureStderr();
  // Captures the line number of the LOG statement on the next line, so the recorded line can be
  // compared exactly.
  const int line = __LINE__ + 1;
  LOG(FATAL, 5) << "to the sink";
  CHECK_EQ(1, 2) << "also";
  const std::string printed = ::testing::internal::GetCapturedStderr();
  // Removes the process-wide sink before entries goes out of scope. Later statements print to
  // stderr again, as the final check confirms.
  SetLogSink(nullptr);

  // With a sink installed, nothing is printed and neither the FATAL message nor the failed CHECK
  // ends the process.
  EXPECT_EQ(printed, "");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, LogLevel::FATAL);
  // The sink sees the file path with the source-root prefix and the extension removed.
  EXPECT_EQ(entries[0].source_file, "tests/util/logging_test");
  EXPECT_EQ(entries[0].line, line);
  EXPECT_EQ(entries[0].text, "to the sink");
  EXPECT_EQ(entries[0].exit_code, 5);
  EXPECT_EQ(entries[1].line, line + 1);
  EXPECT_EQ(entries[1].text, "CHECK failed: (1) == (2): also");
  EXPECT_EQ(entries[1].exit_code, 37);

  ::testing::internal::CaptureStderr();
  LOG(WARNING) << "printed again";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "WARNING: printed again\n");
}

TEST(LoggingTest, FormatStringReplacesContent) {
  std::string error = "previous text that is longer";
  // The result replaces the longer old content entirely instead of overwriting only its start.
  FormatString(error, "Unable to find rule: %d", 99);
  EXPECT_EQ(error, "Unable to find rule: 99");

  const std::string long_text(5000, 'x');
  // The output is over 5000 characters, which exercises the measure-then-allocate path in
  // FormatString.
  FormatString(error, "%s|%s", long_text.c_str(), "end");
  EXPECT_EQ(error, long_text + "|end");

  FormatString(error, "%s", "");
  EXPECT_EQ(error, "");
}

// glibc's formatter fails on a wide string it cannot convert in the "C" locale.
TEST(LoggingDeathTest, FormatStringFailureEndsTheProcess) {
  std::string out;
  // The failure message has no trailing newline, so the matcher expects none.
  EXPECT_EXIT(FormatString(out, "%ls", L"caf\u00e9"), ExitedWithCode(37), Eq("Fatal error formatting string: -1"));
}

TEST(LoggingTest, ToLowerChangesAsciiLettersOnly) {
  EXPECT_EQ(ToLower("Chrome.EXE"), "chrome.exe");
  EXPECT_EQ(ToLower(""), "");
  // Only the ASCII letter T is lowered. The surrounding bytes are non-ASCII and pass through
  // unchanged.
  EXPECT_EQ(ToLower("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");
  const std::string with_zero("AB\0CD", 5);
  // The string holds an embedded zero, and its length of 5 is kept. Letters after the zero are
  // still lowered.
  EXPECT_EQ(ToLower(with_zero), std::string("ab\0cd", 5));
}

TEST(LoggingTest, UstringToVstringConvertsAscii) {
  EXPECT_EQ(UstringToVstring(L"C:\\Program Files\\Chrome.exe"), "C:\\Program Files\\Chrome.exe");
  EXPECT_EQ(UstringToVstring(std::wstring(L"")), "");
  // A null pointer gives an empty string instead of ending the process.
  EXPECT_EQ(UstringToVstring(static_cast<const wchar_t*>(nullptr)), "");
}

// The default "C" locale has no multibyte form for U+00E9.
TEST(LoggingDeathTest, UstringToVstringRejectsUnconvertible) {
  EXPECT_EXIT(UstringToVstring(L"caf\u00e9"), ExitedWithCode(37),
              StartsWith("UstringToVstring: invalid input \""));
}

}  // namespace
}  // namespace util

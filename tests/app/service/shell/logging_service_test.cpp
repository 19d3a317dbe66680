/*
 * Tests that LoggingService discards every entry, even a fatal one, when constructed disabled.
 * When enabled, it passes each entry to the sink boxed between horizontal rules, under a level
 * header, with "│ " before each message line.
 */
#include "service/shell/logging_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zorim::app;

namespace {

TEST(LoggingServiceTest, WritesBoxedEntriesOnlyWhenEnabled) {
    std::vector<std::pair<LogLevel, std::string>> lines;
    auto sink = [&](LogLevel level, const std::string &entry) { lines.emplace_back(level, entry); };
    LoggingService release(false, sink);
    release.fatal("nothing");
    EXPECT_TRUE(lines.empty());

    LoggingService development(true, sink);
    // The embedded newline becomes two separate boxed lines in one entry.
    development.info("two\nlines");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, LogLevel::info);
    const std::string rule = "────────────────────────────────────────────────────────────";
    EXPECT_EQ(lines[0].second, "┌" + rule + "\n│ INFO\n├" + rule + "\n│ two\n│ lines\n└" + rule);
}

} // namespace

/*
 * Pins down the plain-text form of an armed mark. WriteArmedMarkText puts each field on its own
 * key=value line, in the order pid, by, boot, server, id. ReadArmedMarkText parses such text back
 * into an optional record. The round trips show that values keep UTF-8 and '=' but have line
 * breaks turned into spaces, and that the reader passes over lines it does not know, with the last
 * of a repeated key winning. A text gives no record when pid is missing, zero, signed, has a tail
 * or goes past 32 bits, or when by is missing or empty.
 */
#include "arming/armed_mark_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vantoro {
namespace {

TEST(ArmedMarkText, WritesOneLinePerField) {
    const ArmedMarkRecord mark{.pid = 4321,
                               .by = "agent",
                               .boot = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
                               .server = "wol.example.test",
                               .id = "PC-42"};
    EXPECT_EQ(WriteArmedMarkText(mark),
              "pid=4321\nby=agent\nboot=0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\n"
              "server=wol.example.test\nid=PC-42\n");
    // An empty boot drops its line altogether rather than writing a bare "boot=".
    ArmedMarkRecord noBoot = mark;
    noBoot.boot.clear();
    EXPECT_EQ(WriteArmedMarkText(noBoot),
              "pid=4321\nby=agent\nserver=wol.example.test\nid=PC-42\n");
}

// Keeps the written and the expected read record apart, because the two differ once a value holds
// a line break.
struct RoundTrip {
    const char* name;
    ArmedMarkRecord written;
    ArmedMarkRecord read;  // what a reader gets back
};

TEST(ArmedMarkText, ReadsBackWhatItWrites) {
    const RoundTrip cases[] = {
        {"linux",
         {1, "agent", "b00t", "wol.example.test", "PC-42"},
         {1, "agent", "b00t", "wol.example.test", "PC-42"}},
        {"windows, no boot",
         {4294967295u, "agent", "", "srv", "id"},
         {4294967295u, "agent", "", "srv", "id"}},
        {"utf-8 and '=' kept",
         {77, "agent", "b", "wöl.example.test", "PC=Ä"},
         {77, "agent", "b", "wöl.example.test", "PC=Ä"}},
        {"line breaks become spaces",
         {9, "agent", "b", "a\nserver=evil", "x\r\nid=y"},
         {9, "agent", "b", "a server=evil", "x  id=y"}},
        {"empty server and id", {5, "agent", "b", "", ""}, {5, "agent", "b", "", ""}},
    };
    // Each case goes through write and then read, so the writer's escaping and the reader's
    // parsing are checked together; in the line-break case "x\r\nid=y" becomes "x  id=y", one
    // space for each of the two characters.
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<ArmedMarkRecord> read =
            ReadArmedMarkText(WriteArmedMarkText(c.written));
        ASSERT_TRUE(read);
        EXPECT_EQ(read->pid, c.read.pid);
        EXPECT_EQ(read->by, c.read.by);
        EXPECT_EQ(read->boot, c.read.boot);
        EXPECT_EQ(read->server, c.read.server);
        EXPECT_EQ(read->id, c.read.id);
    }
}

// The text holds a comment, an unknown key, a repeated id and a last line with neither '=' nor a
// line break, and none of these makes the read fail.
TEST(ArmedMarkText, PassesOverWhatItDoesNotKnow) {
    const std::optional<ArmedMarkRecord> read = ReadArmedMarkText(
        "# note\npid=12\ncolour=blue\nby=dialog\nid=first\nid=second\nserver=s\nno equals sign");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->pid, 12u);
    EXPECT_EQ(read->by, "dialog");
    EXPECT_EQ(read->id, "second");  // the last of a key given twice
    EXPECT_EQ(read->server, "s");   // no line break after the last line is no fault
    EXPECT_EQ(read->boot, "");
}

// Each text here must give no record; "last pid bad" shows that a good earlier pid does not rescue
// a later bad one.
TEST(ArmedMarkText, TextsThatAreNoMark) {
    const struct {
        const char* name;
        const char* text;
    } cases[] = {
        {"empty", ""},
        {"no pid", "by=agent\nserver=s\nid=i\n"},
        {"pid zero", "pid=0\nby=agent\n"},
        {"negative pid", "pid=-5\nby=agent\n"},
        {"pid with a tail", "pid=12abc\nby=agent\n"},
        {"pid with a sign", "pid=+12\nby=agent\n"},
        {"pid past 32 bits", "pid=4294967296\nby=agent\n"},
        {"pid empty", "pid=\nby=agent\n"},
        {"last pid bad", "pid=12\npid=x\nby=agent\n"},
        {"no by", "pid=12\nserver=s\nid=i\n"},
        {"by empty", "pid=12\nby=\n"},
        {"keys not at line start", "xpid=12\nxby=agent\n"},
        {"no line breaks", "pid=12 by=agent"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(ReadArmedMarkText(c.text)) << c.name;
    }
}

}  // namespace
}  // namespace vantoro

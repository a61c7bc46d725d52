// The dispatcher's frame: a missing or unknown action name, the status that
// ends every reply, and the boolean parameter reading.
#include <gtest/gtest.h>

#include "DesktopUI/SyncWebInterface.h"
#include "DesktopUI/WebActions.h"
#include "foundation/bencoding.h"
#include "tests/DesktopUI/action_calls.h"

namespace {

TEST(WebActionsFrame, NamesThatRunNothing) {
  struct Case {
    const char* action;
    uint16_t status;
    const char* error;
  } cases[] = {
      {"", 500, "Action is not set"},
      {nullptr, 500, "Action is not set"},
      {"no-such-action", 400, "unknown function"},
  };
  for (const Case& c : cases) {
    ActionResult r = CallAction(c.action);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.reply.get_int("status"), c.status);
    EXPECT_EQ(r.reply.get_string("error"), qstring(c.error));
  }
  // A reply that is not a dictionary yet becomes one.
  BencEntity reply;
  EXPECT_EQ(SyncWebInterface::ProcessAction("", nullptr, reply, false), 500);
  EXPECT_EQ(reply.get_int("status"), 500);
}

TEST(WebActionsFrame, OnlyTrueIsTrue) {
  EXPECT_TRUE(ParseBoolParam("true"));
  for (const char* text : {"false", "", "TRUE", "1", "yes"}) EXPECT_FALSE(ParseBoolParam(text)) << text;
  EXPECT_FALSE(ParseBoolParam(nullptr));
}

}  // namespace

// The choice of controllers: the rule (exactly one accepted, or the id given, or all) and what it
// says when it chooses none, as data; a stop while the controllers are asked their type.
#include <gtest/gtest.h>

#include <numeric>

#include "runs/RunsFixture.h"
#include "wire/Packet.h"

namespace tevoro {
namespace {

using testing::Bus;
using testing::Controller;
using testing::Silent;
using Verdict = Choice::Verdict;

class ChoiceTest : public testing::RunsFixture {};

void OtherType(sim::Scenario& s) {
    s.gamepadType = 0x3000;
}

TEST_F(ChoiceTest, TheRuleChoosesOrSaysWhyNot) {
    const auto two = [] { return Bus({Controller("sim:a", "S1"), Controller("sim:b", "S2")}); };
    const auto twins = [] {
        return Bus({Controller("sim:a", "TWIN"), Controller("sim:b", "TWIN")});
    };
    const auto unaccepted = [] {
        return Bus({Controller("sim:a", "MUTE", Silent), Controller("sim:b", "OTHER", OtherType)});
    };
    struct Case {
        const char* name;
        std::function<sim::Scenario()> scenario;
        Pick pick;
        std::string id;
        Verdict verdict;
        std::vector<size_t> chosen;
        std::vector<size_t> accepted = {};
        std::optional<size_t> why = std::nullopt;
    };
    const Case cases[] = {
        {"the only one",
         [] { return Bus({Controller("sim:a", "S1")}); },
         Pick::Only,
         "",
         Verdict::Chosen,
         {0}},
        {"two answer", two, Pick::Only, "", Verdict::SeveralAccepted, {}, {0, 1}},
        {"all of two", two, Pick::All, "", Verdict::Chosen, {0, 1}},
        {"by serial", two, Pick::Device, "S2", Verdict::Chosen, {0}},
        {"by path", twins, Pick::Device, "sim:b", Verdict::Chosen, {0}},
        {"no such id", two, Pick::Device, "S9", Verdict::NoSuchId, {}},
        {"a serial two share", twins, Pick::Device, "TWIN", Verdict::SeveralWithId, {}},
        // A mute controller and one of another type never count; the first asked says why.
        {"none accepted", unaccepted, Pick::Only, "", Verdict::NotAccepted, {}, {}, 0},
        {"none accepted, all", unaccepted, Pick::All, "", Verdict::NotAccepted, {}, {}, 0},
        {"one of all",
         [] {
             return Bus({Controller("sim:a", "MUTE", Silent), Controller("sim:b", "S2")});
         },
         Pick::All,
         "",
         Verdict::Chosen,
         {1}},
        {"none there",
         [] {
             return Controller("sim:a", "",
                               [](sim::Scenario& s) { s.identity.productId = 0x3209; });
         },
         Pick::Only,
         "",
         Verdict::NoneFound,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plug(c.scenario());
        const Choice choice = Choose(c.pick, c.id);
        EXPECT_EQ(choice.verdict, c.verdict);
        EXPECT_EQ(choice.chosen, c.chosen);
        EXPECT_EQ(choice.accepted, c.accepted);
        EXPECT_EQ(choice.why, c.why);
        for (size_t i = 0; i < choice.entries.size(); ++i) {
            const bool chosen =
                std::find(choice.chosen.begin(), choice.chosen.end(), i) != choice.chosen.end();
            EXPECT_EQ(choice.entries[i].connection != nullptr, chosen) << "entry " << i;
        }
        // The id is matched against the listing alone: the first controller, not named, is
        // asked nothing.
        if (c.pick == Pick::Device && c.verdict == Verdict::Chosen) {
            EXPECT_EQ(sim->CommandCount(CMD_GAMEPAD_TYPE, 0), 0u);
        }
    }
}

TEST_F(ChoiceTest, AControllerAnotherProgramHoldsIsNamedAndNothingIsSentToIt) {
    Plug(Bus({Controller("sim:a", "S1")}));
    const HidLockResult held = sim->Backend().Lock("sim:a");
    ASSERT_NE(held.lock, nullptr);
    for (const Pick pick : {Pick::Only, Pick::All}) {
        const Choice choice = Choose(pick);
        EXPECT_EQ(choice.verdict, Verdict::InUse);
        ASSERT_EQ(choice.why, 0u);
        EXPECT_TRUE(choice.entries[0].query.inUseBy);
    }
    EXPECT_EQ(sim->CommandCount(CMD_GAMEPAD_TYPE), 0u);
}

// Eight mute controllers would be asked for 16 s (ten queries of 200 ms each): a stop between two
// queries ends the choice there, and nothing is chosen.
TEST_F(ChoiceTest, AStopWhileTheControllersAreAskedTheirTypeEndsTheChoice) {
    std::vector<sim::Scenario> mute;
    for (int i = 0; i < 8; ++i) {
        mute.push_back(Controller("sim:" + std::to_string(i), "M" + std::to_string(i), Silent));
    }
    Plug(Bus(mute));
    stopAt = clock.Now() + std::chrono::milliseconds(2500);  // in the second one's queries
    const Clock::TimePoint began = clock.Now();
    const Choice choice = Choose(Pick::All);
    EXPECT_EQ(choice.verdict, Verdict::Stopped);
    EXPECT_TRUE(choice.chosen.empty());
    uint32_t asked = 0;
    for (size_t i = 0; i < 8; ++i) {
        asked += sim->CommandCount(CMD_GAMEPAD_TYPE, i);
    }
    EXPECT_EQ(sim->CommandCount(CMD_GAMEPAD_TYPE, 0), 10u);
    EXPECT_LT(asked, 20u);
    EXPECT_EQ(sim->CommandCount(CMD_GAMEPAD_TYPE, 2), 0u);
    EXPECT_LT(clock.Now() - began, std::chrono::milliseconds(2800));
}

}  // namespace
}  // namespace tevoro

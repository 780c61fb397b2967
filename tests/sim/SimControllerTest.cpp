// The controller model as seen through the HID seam: identity, answers, flash, timing, restart.

#include <gtest/gtest.h>

#include "SimTestSupport.h"

namespace tevoro::sim::testing {
namespace {

using std::chrono::milliseconds;

// The flag on an extra device sets its place in the listing: true puts it ahead of the controller,
// false behind it. The last path is 621 characters long and must come back whole, so a path cut to
// a fixed buffer would fail the comparison.
TEST_F(SimTest, EnumeratesTheControllerAndTheScenarioExtras) {
    Scenario s = DefaultScenario();
    const std::string longPath = "/sys/devices/" + std::string(600, 'p') + "/hidraw7";
    s.extraDevices.push_back({{"sim:other-product", 0x1209, 0x1111}, true});
    s.extraDevices.push_back({{longPath, 0x1209, 0x3208}, false});
    Start(s);

    const auto list = sim->Backend().Enumerate();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].path, "sim:other-product");
    EXPECT_EQ(list[1].path, "sim:controller-0");
    EXPECT_EQ(list[1].vendorId, 0x1209);
    EXPECT_EQ(list[1].productId, 0x3208);
    EXPECT_EQ(list[2].path, longPath);

    // A second controller opens and reports its identity but never answers.
    auto other = sim->Backend().Open(longPath, HidOpenMode::Probe);
    ASSERT_NE(other, nullptr);
    uint16_t vid = 0, pid = 0;
    ASSERT_TRUE(other->GetAttributes(vid, pid));
    EXPECT_EQ(pid, 0x3208);
    const auto full = TypeQueryPacket().Encode();
    // Byte 0 stays zero as the report ID and the 64 packet bytes follow it, which is why a
    // complete write returns 65. The report is built by hand because SendFull writes to the
    // fixture's own handle, not to this second device.
    std::array<uint8_t, 65> report{};
    std::copy(full.begin(), full.end(), report.begin() + 1);
    EXPECT_EQ(other->Write(report.data(), report.size()), 65);
    AnswerBytes answer{};
    // Zero means the wait ran out on a device that is still there; a device that has gone gives -1
    // instead.
    EXPECT_EQ(other->Read(answer.data(), answer.size(), milliseconds(200)), 0);

    HidError error;
    // A failed open returns null and fills the error, whose text has to name the path that was
    // asked for.
    EXPECT_EQ(sim->Backend().Open("sim:nothing", HidOpenMode::Read, &error), nullptr);
    EXPECT_NE(error.text.find("sim:nothing"), std::string::npos);
}

// Checks that two controllers in one scenario share nothing: identity, type, flash, command counts
// and restart belong to one index. Index 0 and 1 follow the order of the "controllers" array.
TEST_F(SimTest, SeveralControllersEachAnswerWithTheirOwnTypeAndFlash) {
    // Neither controller is given a path, so they get sim:controller-0 and sim:controller-1 by
    // position. The second one's "restart" block replaces that path after a restart and sets a
    // delay of 100 ms.
    Scenario s = ParseScenario(R"({
      "extraDevices": [{"path": "sim:keyboard", "productId": "0x1", "listedFirst": true}],
      "controllers": [
        {"identity": {"serial": "A"}},
        {"identity": {"serial": "B"}, "gamepadType": "0x2017", "flashFill": "0x00",
         "restart": {"path": "sim:controller-1-again", "delayMs": 100}}
      ]})",
                               "two.json");
    Start(s);
    ASSERT_EQ(sim->ControllerCount(), 2u);
    auto list = sim->Backend().Enumerate();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].path, "sim:keyboard");
    EXPECT_EQ(list[1].path, "sim:controller-0");
    EXPECT_EQ(list[1].serialNumber, "A");
    EXPECT_EQ(list[2].path, "sim:controller-1");
    EXPECT_EQ(list[2].serialNumber, "B");

    // Start opened the fixture's handle on the scenario's identity path. Transact and Read use
    // whatever handle is stored here, so replacing it points them at the second controller.
    handle = sim->Backend().Open("sim:controller-1", HidOpenMode::Write);
    ASSERT_NE(handle, nullptr);
    const auto type = Transact(TypeQueryPacket());
    ASSERT_TRUE(type.has_value());
    EXPECT_EQ(AnswerAs<U16Answer>(*type).value, 0x2017);
    // The second argument is the controller's index. Checking index 0 as well shows that the query
    // was not counted for the wrong controller.
    EXPECT_EQ(sim->CommandCount(CMD_GAMEPAD_TYPE, 1), 1u);
    EXPECT_EQ(sim->CommandCount(CMD_GAMEPAD_TYPE, 0), 0u);
    // The fill of 0x00 was set for the second controller; the first keeps 0xFF, the value of
    // erased flash.
    EXPECT_EQ(sim->Flash(1).front(), 0x00);
    EXPECT_EQ(sim->Flash(0).front(), 0xFF);

    // The second restarts and comes back at its new path; the first stays where it was.
    ASSERT_TRUE(Acks(Transact(Packet({.cmd = CMD_RESTART})), CMD_RESTART));
    // The whole restart delay passes on the virtual clock. The listing below is current without a
    // call to DeliverDueEvents, which these tests need for the change events.
    clock.Advance(milliseconds(100));
    list = sim->Backend().Enumerate();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].path, "sim:controller-0");
    EXPECT_EQ(list[2].path, "sim:controller-1-again");
    EXPECT_EQ(list[2].serialNumber, "B");
    // The old path is not kept as an alias, so a program that goes on using it after the restart
    // finds nothing.
    EXPECT_EQ(sim->Backend().Open("sim:controller-1", HidOpenMode::Write), nullptr);
    EXPECT_NE(sim->Backend().Open("sim:controller-1-again", HidOpenMode::Write), nullptr);
}

// Takes the six commands through their accepted case in a working order: query, program, verify,
// erase, save, restart. The restart has to be last because the device goes away after
// acknowledging it.
TEST_F(SimTest, AnswersEveryCommandWithItsAcknowledgementAndPayload) {
    Scenario s = DefaultScenario();
    s.imageOffset = 0x1000;
    s.eraseUnitSize = 0x800;
    Start(s);

    // The true asks for the full form, in which all 64 packet bytes are fresh. The calls without
    // it use the short form, where stale 0xAA bytes follow the header and payload.
    auto type = Transact(TypeQueryPacket(), true);
    ASSERT_TRUE(Acks(type, CMD_GAMEPAD_TYPE));
    EXPECT_EQ(AnswerAs<U16Answer>(*type).value, 0x2015);

    auto info = Transact(Packet({.cmd = CMD_DEVICE_INFO}));
    ASSERT_TRUE(Acks(info, CMD_DEVICE_INFO));
    // The two values differ, 0x1000 and 0x800, so a decoder that swapped the fields would be
    // caught.
    EXPECT_EQ(AnswerAs<DeviceInfo>(*info).imageOffset, 0x1000u);
    EXPECT_EQ(AnswerAs<DeviceInfo>(*info).eraseUnitSize, 0x800u);

    // Program a few bytes, check the checksum over them, erase, check again.
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    // For firmware data, size is the total of the whole transfer and len the bytes in this packet.
    // The five bytes end at 0x805, below the total of 0x1000, so none of them is cut off.
    EXPECT_TRUE(Acks(Transact(Packet({.cmd = CMD_FIRMWARE_DATA,
                                      .withCrc = true,
                                      .size = 0x1000,
                                      .offset = 0x800,
                                      .payload = data,
                                      .len = 5}),
                              true),
                     CMD_FIRMWARE_DATA));
    auto crc = Transact(ChecksumPacket(0x800, 5));
    ASSERT_TRUE(Acks(crc, CMD_FLASH_CRC));
    // The flash was blank, and programming a blank byte stores the value unchanged, so the
    // checksum has to equal one computed here over the same five bytes.
    EXPECT_EQ(AnswerAs<U16Answer>(*crc).value, Crc16(data, 5));

    EXPECT_TRUE(
        Acks(Transact(Packet({.cmd = CMD_ERASE, .withCrc = true, .size = 0x800, .offset = 0x800})),
             CMD_ERASE));
    const auto flash = sim->Flash();
    // One erase unit of 0x800 bytes at offset 0x800 ends at 0x1000, so this range is the erased
    // unit and includes the five bytes programmed above.
    EXPECT_TRUE(std::all_of(flash.begin() + 0x800, flash.begin() + 0x1000,
                            [](uint8_t b) { return b == 0xFF; }));

    EXPECT_TRUE(Acks(Transact(Packet({.cmd = CMD_SAVE_HEAD})), CMD_SAVE_HEAD));
    EXPECT_TRUE(Acks(Transact(Packet({.cmd = CMD_RESTART})), CMD_RESTART));
    // The counts are read after the restart command and still hold what came before it.
    EXPECT_EQ(sim->CommandCount(CMD_FIRMWARE_DATA), 1u);
    EXPECT_EQ(sim->CommandCount(CMD_ERASE), 1u);
}

// A refusal is an answer, not silence: it carries the marker and names the command in cmd_params,
// but its cmd is not zero. Acks therefore fails, and the flash must stay untouched.
TEST_F(SimTest, RefusesChunksItCannotTake) {
    Scenario s = DefaultScenario();
    s.flashSize = 0x1000;
    Start(s);
    // The 43 bytes not listed are zero. No byte of the chunk is 0xFF, so anything stored by
    // mistake shows up in the scan of the flash at the end.
    const uint8_t data[46] = {0x11, 0x22, 0x33};
    struct Case {
        const char* what;
        CommandPacket packet;
    };
    // The chunk is valid in every other way: 46 bytes at offset 0 of a total of 100. Flipping one
    // bit of the checksum after the packet is made leaves that as the sole reason to refuse it.
    CommandPacket badCrc = Packet(
        {.cmd = CMD_FIRMWARE_DATA, .withCrc = true, .size = 100, .payload = data, .len = 46});
    badCrc.crc ^= 1;
    // The second case stays below its total of 0x2000 but runs past the flash: 0xFF0 + 46 is 4126,
    // and the flash has 4096 bytes. The third would fit the flash, but offset 100 already equals
    // the total, so it has no byte to store.
    const Case cases[] = {
        {"crc does not match the payload", badCrc},
        {"chunk past the end of the flash", Packet({.cmd = CMD_FIRMWARE_DATA,
                                                    .withCrc = true,
                                                    .size = 0x2000,
                                                    .offset = 0xFF0,
                                                    .payload = data,
                                                    .len = 46})},
        {"offset at or past total", Packet({.cmd = CMD_FIRMWARE_DATA,
                                            .withCrc = true,
                                            .size = 100,
                                            .offset = 100,
                                            .payload = data,
                                            .len = 46})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto a = Transact(c.packet, true);
        // This has to stop the test, since the next line reads the bytes of the answer.
        ASSERT_TRUE(a.has_value());
        const AnswerHeader h = DecodeAnswer(a->data());
        EXPECT_TRUE(h.CarriesMarker());
        EXPECT_EQ(h.cmd_params, CMD_FIRMWARE_DATA);
        EXPECT_NE(h.cmd, 0);
        EXPECT_FALSE(Acks(a, CMD_FIRMWARE_DATA));
    }
    const auto flash = sim->Flash();
    EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](uint8_t b) { return b == 0xFF; }));
    // An erase past the flash and a checksum past the flash are refused the same way.
    EXPECT_FALSE(Acks(
        Transact(Packet({.cmd = CMD_ERASE, .withCrc = true, .size = 0x1000, .offset = 0x1000})),
        CMD_ERASE));
    // The region starts inside the flash but ends at 0x1800, past its size of 0x1000. Checking the
    // start alone would let it through.
    EXPECT_FALSE(Acks(Transact(ChecksumPacket(0x800, 0x1000)), CMD_FLASH_CRC));
}

// Covers the end of an image whose size is no multiple of 46. The packet's checksum covers the
// whole payload, while the total decides how much of it is stored.
TEST_F(SimTest, StoresOnlyTheBytesBelowTotalOfTheLastChunk) {
    Start();
    uint8_t data[46];
    for (uint8_t i = 0; i < 46; ++i) {
        // The values run from 1 to 46, so a stored byte can't be mistaken for the blank 0xFF.
        data[i] = static_cast<uint8_t>(i + 1);
    }
    // total 100: the chunk at 92 carries 8 firmware bytes and 38 bytes of read-ahead.
    ASSERT_TRUE(Acks(Transact(Packet({.cmd = CMD_FIRMWARE_DATA,
                                      .withCrc = true,
                                      .size = 100,
                                      .offset = 92,
                                      .payload = data,
                                      .len = 46}),
                              true),
                     CMD_FIRMWARE_DATA));
    const auto flash = sim->Flash();
    // 100 - 92 leaves 8 bytes, which land at offsets 92 to 99.
    EXPECT_TRUE(std::equal(data, data + 8, flash.begin() + 92));
    // Offset 100 is the first byte past the total and 137, which is 92 + 45, is where the last
    // payload byte would have gone. Both must still be blank.
    EXPECT_EQ(flash[100], 0xFF);
    EXPECT_EQ(flash[137], 0xFF);
}

// Programming combines the new byte with the stored one by a bitwise AND, as NOR flash does. Bits
// go back to 1 through an erase, so firmware written over old content without one comes out wrong.
TEST_F(SimTest, ProgrammingWithoutEraseOnlyClearsBits) {
    Scenario s = DefaultScenario();
    s.flashFill = 0x5A;  // old firmware
    Start(s);
    EXPECT_EQ(sim->Flash()[4], 0x5A);
    EXPECT_TRUE(
        Acks(Transact(Packet({.cmd = CMD_ERASE, .withCrc = true, .size = 4096})), CMD_ERASE));
    const uint8_t first[1] = {0xF0};
    const uint8_t second[1] = {0x0F};
    Transact(
        Packet({.cmd = CMD_FIRMWARE_DATA, .withCrc = true, .size = 1, .payload = first, .len = 1}),
        true);
    Transact(
        Packet({.cmd = CMD_FIRMWARE_DATA, .withCrc = true, .size = 1, .payload = second, .len = 1}),
        true);
    // The erased 0xFF becomes 0xF0 after the first write, and 0xF0 & 0x0F is 0x00. A model that
    // simply overwrote the byte would hold 0x0F here.
    EXPECT_EQ(sim->Flash()[0], 0x00);
}

// The requests go out through one reused buffer, so the device info query is followed by the
// payload bytes of the checksum request before it. A model that looked past the declared length
// would take them for its own.
TEST_F(SimTest, ShortFormTailIsNeverRead) {
    Start();
    // The stale tail of the shared output report is 0xAA garbage: a checksum request still
    // reads its region from the 12 fresh payload bytes, and a later query without payload is
    // answered the same.
    auto a = Transact(ChecksumPacket(0, 4096));
    ASSERT_TRUE(Acks(a, CMD_FLASH_CRC));
    // The expected checksum is computed from the model's own flash, so it holds whatever the flash
    // was filled with.
    const auto flash = sim->Flash();
    EXPECT_EQ(AnswerAs<U16Answer>(*a).value, Crc16(flash.data(), 4096));
    EXPECT_TRUE(Acks(Transact(Packet({.cmd = CMD_DEVICE_INFO})), CMD_DEVICE_INFO));
    EXPECT_TRUE(
        Acks(Transact(Packet({.cmd = CMD_ERASE, .withCrc = true, .size = 4096})), CMD_ERASE));
}

// Read moves the virtual clock itself: up to the moment an answer is due, or by the whole time-out
// if none comes in time. The durations can therefore be compared exactly and the test does not
// really wait.
TEST_F(SimTest, AnswersComeAfterTheLatencyAndErasesTakeTheirTime) {
    Scenario s = DefaultScenario();
    s.answerLatency = std::chrono::microseconds(1000);
    s.eraseTimePerUnit = milliseconds(300);
    Start(s);

    const auto t0 = clock.Now();
    ASSERT_TRUE(Acks(Transact(Packet({.cmd = CMD_DEVICE_INFO})), CMD_DEVICE_INFO));
    EXPECT_EQ(clock.Now() - t0, milliseconds(1));

    // Two units of 4096: 600 ms of work plus the latency, so three 200 ms reads time out.
    ASSERT_GT(SendShort(Packet({.cmd = CMD_ERASE, .withCrc = true, .size = 8192})), 0);
    // The start is taken after the write, so the differences below hold the waiting of the reads
    // alone.
    const auto t1 = clock.Now();
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(Read().has_value());
        EXPECT_EQ(lastRead, 0);
    }
    // Three reads of 200 ms end just before the answer, which is due at 601 ms. The fourth gets it
    // after 1 ms and does not wait out its 200 ms.
    EXPECT_EQ(clock.Now() - t1, milliseconds(600));
    EXPECT_TRUE(Acks(Read(), CMD_ERASE));
    EXPECT_EQ(clock.Now() - t1, milliseconds(601));

    // Nothing asked: a read waits its whole time-out.
    const auto t2 = clock.Now();
    EXPECT_FALSE(Read(milliseconds(10)).has_value());
    EXPECT_EQ(clock.Now() - t2, milliseconds(10));
}

TEST_F(SimTest, TypeAnswersFollowTheScenarioSequence) {
    Scenario s = DefaultScenario();
    // An entry is an answer and how many queries it lasts. No type means silence, here for 9
    // queries; no count means the entry stays in force, so 0x2016 answers from the tenth query on.
    s.typeAnswers = {{std::nullopt, 9}, {0x2016, std::nullopt}};
    Start(s);
    for (int i = 0; i < 9; ++i) {
        // A query that gets no answer still moves the sequence on; otherwise the silence would not
        // end.
        EXPECT_FALSE(Transact(TypeQueryPacket(), true).has_value()) << i;
    }
    for (int i = 0; i < 3; ++i) {
        auto a = Transact(TypeQueryPacket(), true);
        ASSERT_TRUE(Acks(a, CMD_GAMEPAD_TYPE));
        EXPECT_EQ(AnswerAs<U16Answer>(*a).value, 0x2016);
    }
}

// Follows a restart through its stages: acknowledgement, removal, absence for the restart delay,
// arrival. The path stays the same, but a handle opened before the restart does not come back to
// life.
TEST_F(SimTest, RestartDisappearsAndComesBackInBootMode) {
    Scenario s = DefaultScenario();
    s.restartDelay = milliseconds(1500);
    Start(s);
    ASSERT_TRUE(Acks(Transact(Packet({.cmd = CMD_RESTART})), CMD_RESTART));

    // The acknowledgement was read first. The removal is due right after it, with no further step
    // of the clock.
    sim->DeliverDueEvents();
    EXPECT_EQ(events.Take(), (std::vector<DeviceChange>{DeviceChange::RemoveComplete,
                                                        DeviceChange::NodesChanged}));
    EXPECT_FALSE(sim->IsPlugged());
    EXPECT_TRUE(sim->Backend().Enumerate().empty());
    EXPECT_LT(SendShort(Packet({.cmd = CMD_DEVICE_INFO})), 0);
    EXPECT_FALSE(Read().has_value());
    // A read on a removed device fails with -1. A caller has to keep this apart from 0, the
    // time-out, after which waiting again can still help.
    EXPECT_EQ(lastRead, -1);

    // Checks both sides of the limit: nothing may arrive at 1499 ms, and the device is back at
    // 1500 ms.
    clock.Advance(milliseconds(1499));
    sim->DeliverDueEvents();
    EXPECT_TRUE(events.Take().empty());
    clock.Advance(milliseconds(1));
    sim->DeliverDueEvents();
    EXPECT_EQ(events.Take(),
              (std::vector<DeviceChange>{DeviceChange::Arrival, DeviceChange::NodesChanged}));

    // The old handle belongs to the device that went; a new one talks to the restarted one.
    EXPECT_LT(SendShort(Packet({.cmd = CMD_DEVICE_INFO})), 0);
    handle = sim->Backend().Open(path, HidOpenMode::Write);
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(Acks(Transact(Packet({.cmd = CMD_DEVICE_INFO})), CMD_DEVICE_INFO));
}

// Each block starts its own controller. The event recorder is shared, so the Take in the first
// block also empties it for the second.
TEST_F(SimTest, RestartCanComeBackAsAnotherProductOrNotAtAll) {
    {
        Scenario s = DefaultScenario();
        s.reappear = Reappear::OtherProduct;
        s.reappearProductId = 0x3209;
        s.restartDelay = milliseconds(100);
        Start(s);
        Transact(Packet({.cmd = CMD_RESTART}));
        clock.Advance(milliseconds(100));
        sim->DeliverDueEvents();
        // The removal and the return were both due when the events were delivered, so one call
        // brings two pairs: removal and arrival, each followed by NodesChanged.
        EXPECT_EQ(events.Take().size(), 4u);
        const auto list = sim->Backend().Enumerate();
        ASSERT_EQ(list.size(), 1u);
        // The device is found at its old path, so a program that looks at the path alone would not
        // notice the other product.
        EXPECT_EQ(list[0].productId, 0x3209);
        // Out of boot mode it takes reports and answers none.
        handle = sim->Backend().Open(path, HidOpenMode::Write);
        EXPECT_FALSE(Transact(Packet({.cmd = CMD_DEVICE_INFO})).has_value());
    }
    {
        Scenario s = DefaultScenario();
        s.reappear = Reappear::None;
        Start(s);
        Transact(Packet({.cmd = CMD_RESTART}));
        // An hour on the virtual clock costs no time and leaves ample room for an arrival that
        // must not come.
        clock.Advance(std::chrono::hours(1));
        sim->DeliverDueEvents();
        EXPECT_EQ(events.Take(), (std::vector<DeviceChange>{DeviceChange::RemoveComplete,
                                                            DeviceChange::NodesChanged}));
        EXPECT_FALSE(sim->IsPlugged());
    }
}

// A program must not wait for a device to return when the restart was never accepted. Neither a
// refusal nor a failed write may start the removal.
TEST_F(SimTest, RefusedOrFailedRestartLeavesTheDeviceThere) {
    Scenario s = DefaultScenario();
    Fault refused;
    refused.kind = FaultKind::Refusal;
    refused.command = CMD_RESTART;
    // The copy keeps the target command. The two faults are told apart by occurrence: the first
    // restart is refused and the second fails on the write.
    Fault failed = refused;
    failed.kind = FaultKind::WriteFailure;
    failed.occurrence = 2;
    s.faults = {refused, failed};
    Start(s);
    EXPECT_FALSE(Acks(Transact(Packet({.cmd = CMD_RESTART})), CMD_RESTART));
    // Sent without Transact, which expects the write to succeed.
    EXPECT_LT(SendShort(Packet({.cmd = CMD_RESTART})), 0);
    clock.Advance(std::chrono::seconds(10));
    sim->DeliverDueEvents();
    EXPECT_TRUE(events.Take().empty());
    // Goes through the handle opened at the start, which shows that the device never went away in
    // between.
    EXPECT_TRUE(Acks(Transact(Packet({.cmd = CMD_SAVE_HEAD})), CMD_SAVE_HEAD));
}

// Unlike the events of a restart, those of Unplug and Plug reach the sink within the call, so
// DeliverDueEvents is not needed here.
TEST_F(SimTest, UnplugAndPlugByHandSendTheEvents) {
    Start();
    sim->Unplug();
    EXPECT_EQ(events.Take(), (std::vector<DeviceChange>{DeviceChange::RemoveComplete,
                                                        DeviceChange::NodesChanged}));
    EXPECT_LT(SendFull(TypeQueryPacket()), 0);
    EXPECT_EQ(sim->Backend().Open(path, HidOpenMode::Read), nullptr);
    sim->Plug();
    EXPECT_EQ(events.Take(),
              (std::vector<DeviceChange>{DeviceChange::Arrival, DeviceChange::NodesChanged}));
    EXPECT_EQ(sim->Backend().Enumerate().size(), 1u);
}

// The one test here on the real clock. Nothing calls DeliverDueEvents; the controller has to
// deliver the removal and the arrival by itself once they are due.
TEST(SimRealClock, BackgroundThreadDeliversTheReappearance) {
    Scenario s = DefaultScenario();
    s.restartDelay = milliseconds(5);
    SimController sim(s, SystemClock::Instance());
    // The events come in on another thread than the test's, so the list is guarded by the mutex
    // and each event wakes the waiting test.
    struct Waiter final : DeviceEventSink {
        void OnDeviceEvent(DeviceChange change) override {
            std::lock_guard lock(m);
            changes.push_back(change);
            cv.notify_all();
        }
        std::mutex m;
        std::condition_variable cv;
        std::vector<DeviceChange> changes;
    } sink;
    sim.Events().Register(&sink);
    auto h = sim.Backend().Open(s.identity.path, HidOpenMode::Write);
    const auto p = Packet({.cmd = CMD_RESTART}).Encode();
    std::array<uint8_t, 65> report{};
    std::copy(p.begin(), p.end(), report.begin() + 1);
    ASSERT_EQ(h->Write(report.data(), report.size()), 65);
    AnswerBytes a{};
    ASSERT_EQ(h->Read(a.data(), a.size(), milliseconds(20)), 64);
    // Events that came in before this point are not lost: the wait checks the count under the lock
    // before it sleeps.
    std::unique_lock lock(sink.m);
    // Not a sleep: wakes as soon as the fourth event is in (bounded only against a hang).
    ASSERT_TRUE(
        sink.cv.wait_for(lock, std::chrono::seconds(5), [&] { return sink.changes.size() == 4; }));
    // Indexes 0 and 1 are the removal and its NodesChanged, so the arrival comes third.
    EXPECT_EQ(sink.changes[2], DeviceChange::Arrival);
}

}  // namespace
}  // namespace tevoro::sim::testing

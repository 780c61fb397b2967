/*
 * Checks the controller commands byte for byte and step by step against a scripted channel and a
 * virtual clock. A test queues the answers first, runs a command through a Link, then looks at the
 * writes, read count and sleeps that were recorded. Queued answers are consumed in order, so they
 * have to be queued in the order of the calls that read them. Table-driven tests build a fresh Rig
 * per case, because those records add up over the life of a channel and clock. Further tests cover
 * what the command lock spans and what an observer hears during a firmware chunk exchange.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "FakeChannel.h"
#include "wire/Commands.h"
#include "wire/Packet.h"

namespace tevoro {
namespace {

using namespace std::chrono_literals;
using test::Ack;
using test::Answer;
using test::Bytes;
using test::FakeChannel;

// Member order matters: the channel is initialised from the clock and the link from both, so the
// clock has to be declared first. It is then also destroyed last.
struct Rig {
    VirtualClock clock;
    FakeChannel channel{clock};
    Link link{channel, clock};
};

// Expected bytes of a short-form report. The comparison includes the length, so the rows carry no
// padding: 17 bytes without a payload, more with one.
Bytes Header(std::initializer_list<uint8_t> bytes) {
    return Bytes(bytes);
}

TEST(CommandsTest, PacketOfEveryCommand) {
    struct Case {
        const char* name;
        // Wrapping each call in a std::function lets commands with different parameters share one
        // loop.
        std::function<void(const Link&)> run;
        bool full;
        // Multi-byte fields are little-endian. In the erase row, bytes 9 to 12 hold the size (00
        // 08 00 00 is 0x800) and bytes 13 to 16 the offset (00 10 02 00 is 0x21000), with the crc
        // FF FF just before them.
        Bytes expected;
    } cases[] = {
        {"gamepad type: full form, asks for 2 bytes",
         [](const Link& l) {
             uint8_t out[2];
             QueryGamepadType(l, out, 2);
         },
         true,
         [] {
             Bytes b{5, 8, 0, 0, 0, 2, 0, 0, 0, 2};
             // The full form is filled up with zeros to the fixed packet size, so the expected
             // bytes have to be as long.
             b.resize(PACKET_SIZE);
             return b;
         }()},
        {"device info",
         [](const Link& l) {
             DeviceInfo info;
             ReadDeviceInfo(l, info);
         },
         false, Header({5, 0xC1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"erase: length 0, crc FFFF, size and offset",
         [](const Link& l) { EraseFlashUnit(l, 0x00021000, 0x800); }, false,
         Header({5, 4, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0x00, 0x08, 0, 0, 0x00, 0x10, 0x02, 0})},
        {"flash checksum: 12-byte payload of offset, length, 0",
         [](const Link& l) {
             // The payload starts at byte 17: 00 20 01 00 is offset 0x12000, 00 10 00 00 is length
             // 4096, then four zero bytes. Its own length, 12, stands at byte 5 and again at byte
             // 9. The 20 is the delay in milliseconds and does not appear in the packet.
             uint16_t crc;
             ReadFlashChecksum(l, 0x00012000, 4096, 20, crc);
         },
         false, Header({5,    0xC3, 0,    0, 0,    12,   0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0,  //
                        0x00, 0x20, 0x01, 0, 0x00, 0x10, 0, 0, 0, 0,  0, 0})},
        {"save head", [](const Link& l) { SaveHead(l); }, false,
         Header({5, 0xC2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"restart", [](const Link& l) { RestartDevice(l); }, false,
         Header({5, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.channel.Queue(ReadResult::Failed);  // one answer ends every command, the erase included
        c.run(rig.link);
        const auto writes = rig.channel.Writes();
        // Has to be an ASSERT, since the next lines index writes[0].
        ASSERT_EQ(writes.size(), 1u) << c.name;
        EXPECT_EQ(writes[0].full, c.full) << c.name;
        EXPECT_EQ(writes[0].data, c.expected) << c.name;
    }
}

// Work handed to a checksum read runs once the request is out and before the answer is read, and
// counts towards the delay, which still runs from the request.
TEST(CommandsTest, WorkMeanwhileIsPartOfTheDelay) {
    struct Case {
        Clock::Duration work;
        uint32_t delayMs;
        // The sleep expected is the delay minus the work, and never below zero: 5 ms of work out
        // of 20 leaves 15, and 30 ms of work still gives one sleep of 0 ms.
        std::vector<Clock::Duration> sleeps;
    } cases[] = {
        {0ms, 20, {20ms}}, {5ms, 20, {15ms}},
        {20ms, 20, {0ms}}, {30ms, 20, {0ms}},  // work that outlasts the delay is not made up for
        {0ms, 0, {0ms}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.work.count());
        Rig rig;
        rig.channel.SetAutoAck(true);
        // Both start at values the checks below reject, so the test also fails if the callback is
        // never run.
        size_t writesThen = 0;
        int readsThen = -1;
        uint16_t crc = 0;
        ASSERT_TRUE(ReadFlashChecksum(rig.link, 0, 4096, c.delayMs, crc, [&] {
            writesThen = rig.channel.Writes().size();
            readsThen = rig.channel.ReadCount();
            // Moves the time on without adding an entry to Sleeps(), which therefore shows just
            // the wait that was left over.
            rig.clock.Advance(c.work);
        }));
        EXPECT_EQ(writesThen, 1u);
        EXPECT_EQ(readsThen, 0);
        EXPECT_EQ(rig.channel.ReadCount(), 1);
        EXPECT_EQ(rig.clock.Sleeps(), c.sleeps);
    }
}

TEST(CommandsTest, DelaysBeforeReading) {
    struct Case {
        const char* name;
        std::function<void(const Link&)> run;
        // An empty list means SleepFor is not called at all, while {0ms} means it is called once
        // with zero. The checksum read passes on the delay its caller chose, hence 20 ms for the
        // body and 0 for the head.
        std::vector<Clock::Duration> sleeps;
    } cases[] = {
        {"gamepad type",
         [](const Link& l) {
             uint8_t o[2];
             QueryGamepadType(l, o, 2);
         },
         {}},
        {"device info",
         [](const Link& l) {
             DeviceInfo i;
             ReadDeviceInfo(l, i);
         },
         {16ms}},
        {"body checksum",
         [](const Link& l) {
             uint16_t v;
             ReadFlashChecksum(l, 0, 4096, 20, v);
         },
         {20ms}},
        {"head checksum",
         [](const Link& l) {
             uint16_t v;
             ReadFlashChecksum(l, 0, 4096, 0, v);
         },
         {0ms}},
        {"save head", [](const Link& l) { SaveHead(l); }, {0ms}},
        {"erase", [](const Link& l) { EraseFlashUnit(l, 0, 4096); }, {}},
        {"restart", [](const Link& l) { RestartDevice(l); }, {2000ms}},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.channel.SetAutoAck(true);
        c.run(rig.link);
        EXPECT_EQ(rig.clock.Sleeps(), c.sleeps) << c.name;
    }
}

TEST(CommandsTest, RestartWaitsTwoSecondsBeforeSending) {
    Rig rig;
    rig.channel.Queue(Ack(CMD_RESTART));  // answers at once
    const auto start = rig.clock.Now();
    EXPECT_TRUE(RestartDevice(rig.link));
    // Compares the time stamp of the write itself, so a pause placed between request and answer
    // would not pass.
    EXPECT_GE(rig.channel.Writes().at(0).at - start, 2000ms);
}

TEST(CommandsTest, AnswersDecoded) {
    Rig rig;
    // Offset comes from bytes 0 to 3 (00 01 00 00 is 0x100) and erase unit size from bytes 12 to
    // 15 (00 08 01 00 is 0x10800). The 9s and 8s between them make a read from the wrong position
    // show up.
    rig.channel.Queue(
        Ack(CMD_DEVICE_INFO, {0x00, 0x01, 0, 0, 9, 9, 9, 9, 8, 8, 8, 8, 0x00, 0x08, 0x01, 0}));
    rig.channel.Queue(Ack(CMD_FLASH_CRC, {0x34, 0x12}));
    rig.channel.Queue(Ack(CMD_GAMEPAD_TYPE, {0x15, 0x20}));

    DeviceInfo info;
    ASSERT_TRUE(ReadDeviceInfo(rig.link, info));
    EXPECT_EQ(info.imageOffset, 0x100u);
    EXPECT_EQ(info.eraseUnitSize, 0x10800u);
    uint16_t crc = 0;
    ASSERT_TRUE(ReadFlashChecksum(rig.link, 0, 4096, 20, crc));
    EXPECT_EQ(crc, 0x1234);
    // The fill values show which bytes a query really wrote: the one-byte query further down must
    // leave 0xBB in place.
    uint8_t type[2] = {0xAA, 0xBB};
    uint8_t oneByte[2] = {0xAA, 0xBB};
    ASSERT_TRUE(QueryGamepadType(rig.link, type, 2));
    EXPECT_EQ(U16Answer::Decode(type).value, 0x2015);

    rig.channel.Queue(Ack(CMD_GAMEPAD_TYPE, {0x16, 0x20}));
    ASSERT_TRUE(QueryGamepadType(rig.link, oneByte, 1));
    EXPECT_EQ(oneByte[0], 0x16);
    EXPECT_EQ(oneByte[1], 0xBB);  // a 1-byte buffer gets one byte
    const Bytes query = rig.channel.Writes().back().data;
    EXPECT_EQ(CommandPacket::Decode(query.data(), query.size()).length, 2u);  // still asks for two
}

TEST(CommandsTest, ForeignOrMissingAnswersFailAndLeaveOutputsAlone) {
    // The third answer is well formed but acknowledges another command. It would be a valid reply
    // to a checksum read, which is why that command is tried separately at the end of the loop.
    const FakeChannel::Read wrong[] = {FakeChannel::Read{ReadResult::TimedOut},
                                       FakeChannel::Read{ReadResult::NotOpen},
                                       FakeChannel::Read{Ack(CMD_FLASH_CRC, {1, 2, 3, 4})}};
    for (const auto& answer : wrong) {
        Rig rig;
        DeviceInfo info;
        // Recognisable values, to prove that a failed command leaves its output parameters
        // untouched.
        info.eraseUnitSize = 77;
        uint16_t crc = 0x5555;
        uint8_t type[2] = {0xAA, 0xBB};
        // One answer for each of the four commands that follow.
        for (int i = 0; i < 4; ++i)
            rig.channel.Queue(answer);
        EXPECT_FALSE(ReadDeviceInfo(rig.link, info));
        EXPECT_FALSE(QueryGamepadType(rig.link, type, 2));
        // A late answer to the preceding checksum request does not acknowledge save-head.
        EXPECT_FALSE(SaveHead(rig.link));
        EXPECT_FALSE(RestartDevice(rig.link));
        EXPECT_EQ(info.eraseUnitSize, 77u);
        EXPECT_EQ(type[0], 0xAA);
        rig.channel.Queue(Answer(0, CMD_FLASH_CRC, {9, 9}, 1));  // byte 0 set
        EXPECT_FALSE(ReadFlashChecksum(rig.link, 0, 4096, 0, crc));
        EXPECT_EQ(crc, 0x5555);
    }
}

// Time-outs and acknowledgements of other commands do not end the wait for an erase. The request
// goes out once and is not repeated, however many reads it takes.
TEST(EraseFlashUnitTest, ReadsUntilAcknowledged) {
    Rig rig;
    rig.channel.Queue(ReadResult::TimedOut);
    rig.channel.Queue(ReadResult::TimedOut);
    rig.channel.Queue(Ack(CMD_FLASH_CRC));
    rig.channel.Queue(Ack(CMD_ERASE));
    EXPECT_TRUE(EraseFlashUnit(rig.link, 0, 4096));
    EXPECT_EQ(rig.channel.ReadCount(), 4);
    EXPECT_EQ(rig.channel.Writes().size(), 1u);
}

TEST(EraseFlashUnitTest, EndsWithoutAnAcknowledgement) {
    struct Case {
        const char* name;
        std::vector<FakeChannel::Read> reads;
        int writeResult;
        // A failed write allows no read, and Failed or NotOpen ends the wait at that read, whereas
        // TimedOut and a foreign acknowledgement let it go on. The acknowledgement queued last in
        // the first three rows would turn the result into success if one read too many were made.
        // With nothing queued, 10 s of 200 ms time-outs make 50 reads.
        int readsMade;
    } cases[] = {
        {"write fails: no read at all", {Ack(CMD_ERASE)}, 0, 0},
        {"device gone mid-wait",
         {ReadResult::TimedOut, Ack(7), ReadResult::Failed, Ack(CMD_ERASE)},
         1,
         3},
        {"no read handle", {ReadResult::NotOpen, Ack(CMD_ERASE)}, 1, 1},
        {"controller hangs: gives up after 10 s of 200 ms time-outs", {}, 1, 50},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.channel.SetWriteResult(c.writeResult);
        for (const auto& r : c.reads)
            rig.channel.Queue(r);
        const auto start = rig.clock.Now();
        EXPECT_FALSE(EraseFlashUnit(rig.link, 0, 4096)) << c.name;
        EXPECT_EQ(rig.channel.ReadCount(), c.readsMade) << c.name;
        EXPECT_LE(rig.clock.Now() - start, ERASE_WAIT_LIMIT) << c.name;
    }
}

// A clock that, when slept on, checks from another thread whether the command lock is free.
class LockProbeClock final : public Clock {
public:
    explicit LockProbeClock(ReportChannel& channel) : m_Channel(channel) {}
    TimePoint Now() const override { return m_Inner.Now(); }
    void SleepFor(Duration d) override {
        // The probe needs a thread of its own: try_lock from the thread that already holds the
        // lock is undefined for a plain std::mutex and succeeds for a recursive one. Joining at
        // once means the flag is written before the sleep goes on, so the test can read it without
        // further synchronisation.
        std::thread([&] {
            if (m_Channel.CommandLock().try_lock()) {
                m_Channel.CommandLock().unlock();
                freeDuringSleep = true;
            }
        }).join();
        m_Inner.SleepFor(d);
    }
    // Sticky: once set, it is not cleared. A test has to check the commands that keep the lock
    // before one that releases it.
    bool freeDuringSleep = false;

private:
    ReportChannel& m_Channel;
    VirtualClock m_Inner;
};

TEST(CommandsTest, LockHeldAcrossTheDelayExceptBeforeRestart) {
    // Needed only to construct the channel. The link gets the probing clock instead, so the delays
    // of the commands pass through SleepFor above.
    VirtualClock unused;
    FakeChannel channel(unused);
    channel.SetAutoAck(true);
    LockProbeClock clock(channel);
    const Link link{channel, clock};

    DeviceInfo info;
    EXPECT_TRUE(ReadDeviceInfo(link, info));
    EXPECT_FALSE(clock.freeDuringSleep);  // nobody may slip in between packet and answer

    EXPECT_TRUE(RestartDevice(link));
    EXPECT_TRUE(clock.freeDuringSleep);  // the 2 s pause does not hold up a status query
}

TEST(CommandsTest, TwoThreadsNeverInterleaveExchanges) {
    Rig rig;
    rig.channel.SetAutoAck(true);
    // Each counter is touched by one thread only, typeOk by the ui thread and headOk by this one,
    // so plain ints are enough.
    int typeOk = 0;
    int headOk = 0;
    std::thread ui([&] {
        for (int i = 0; i < 200; ++i) {
            uint8_t t[2];
            typeOk += QueryGamepadType(rig.link, t, 2) ? 1 : 0;
        }
    });
    for (int i = 0; i < 200; ++i) {
        headOk += SaveHead(rig.link) ? 1 : 0;
    }
    // Must come before the checks, which read typeOk and the channel's record.
    ui.join();
    EXPECT_FALSE(rig.channel.Interleaved());
    EXPECT_EQ(typeOk, 200);
    EXPECT_EQ(headOk, 200);
}

// Save head tells a report that did not reach a controller that is still there from one that was
// not acknowledged; the exchange (one write, no delay, one read) is the same in every case.
TEST(CommandsTest, SaveHeadDelivery) {
    struct Case {
        const char* name;
        int writeResult;
        FakeChannel::Read answer;
        // A failed write decides the outcome whatever is read afterwards, even a matching
        // acknowledgement. After a successful write, a Failed read also counts as NotWritten,
        // while a time-out or a nonzero first field in the answer gives Unacknowledged.
        Delivery delivery;
    } cases[] = {
        {"acknowledged", 1, Ack(CMD_SAVE_HEAD), Delivery::Acknowledged},
        {"refused", 1, Answer(0x12, CMD_SAVE_HEAD), Delivery::Unacknowledged},
        {"unanswered", 1, ReadResult::TimedOut, Delivery::Unacknowledged},
        // A real bus: the report was taken, then the device went (a removed node's read fails).
        {"written, then the device gone", 1, ReadResult::Failed, Delivery::NotWritten},
        {"not written", 0, ReadResult::Failed, Delivery::NotWritten},
        {"not written, a stale acknowledgement read", 0, Ack(CMD_SAVE_HEAD), Delivery::NotWritten},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.channel.SetWriteResult(c.writeResult);
        rig.channel.Queue(c.answer);
        EXPECT_EQ(SaveHeadDelivery(rig.link), c.delivery) << c.name;
        EXPECT_EQ(rig.channel.Writes().size(), 1u) << c.name;
        // The read takes place even after a failed write, unlike in the erase and firmware data
        // exchanges, which stop there.
        EXPECT_EQ(rig.channel.ReadCount(), 1) << c.name;
        EXPECT_EQ(rig.clock.Sleeps(), std::vector<Clock::Duration>{0ms}) << c.name;
    }
}

// Records what the chunk exchange reports, as short strings.
class ExchangeRecorder : public ChunkExchangeObserver {
public:
    std::vector<std::string> seen;
    void OnChunkWritten(bool written) override {
        seen.push_back(written ? "written" : "not written");
    }
    void OnChunkAnswer(const ChunkAnswer& a) override {
        switch (a.kind) {
            case ChunkAnswer::Kind::None:
                seen.push_back("none");
                break;
            case ChunkAnswer::Kind::Acknowledged:
                seen.push_back("ack");
                break;
            case ChunkAnswer::Kind::Foreign:
                // Keeps both header fields, so that "foreign 0 4" (an erase acknowledgement) can
                // be told from "foreign 1 3" (the right command with its cmd field set).
                seen.push_back("foreign " + std::to_string(a.head.cmd) + " " +
                               std::to_string(a.head.cmd_params));
                break;
        }
    }
};

TEST(FirmwareDataTest, ReportsEachReadUntilTheAcknowledgement) {
    Rig rig;
    rig.channel.Queue(Ack(CMD_ERASE));                       // a late erase acknowledgement
    rig.channel.Queue(Answer(0, CMD_FIRMWARE_DATA, {}, 1));  // byte 0 set: no answer of ours
    rig.channel.Queue(ReadResult::TimedOut);
    rig.channel.Queue(Answer(1, CMD_FIRMWARE_DATA));  // cmd field set
    rig.channel.Queue(Ack(CMD_FIRMWARE_DATA));
    ExchangeRecorder recorder;
    const uint8_t chunk[46] = {1, 2, 3};
    // Offset 92 is the third chunk of 46, and just 8 of the 100 bytes remain, yet the chunk is
    // passed at its full 46 bytes. The crc covers all 46, and the size field carries the total of
    // 100, not the chunk length.
    EXPECT_TRUE(SendFirmwareData(rig.link, chunk, 92, 46, 100, &recorder));
    // One entry for the write, then one per read in queue order. An answer with byte 0 set is
    // reported as none, just like a time-out.
    EXPECT_EQ(recorder.seen, (std::vector<std::string>{"written", "foreign 0 4", "none", "none",
                                                       "foreign 1 3", "ack"}));
    const auto writes = rig.channel.Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_TRUE(writes[0].full);
    EXPECT_EQ(writes[0].data.size(), 64u);
    const CommandPacket sent = CommandPacket::Decode(writes[0].data.data(), writes[0].data.size());
    EXPECT_EQ(sent.cmd, CMD_FIRMWARE_DATA);
    EXPECT_EQ(sent.crc, Crc16(chunk, 46));
    EXPECT_EQ(sent.size, 100u);
    EXPECT_EQ(sent.offset, 92u);
}

TEST(FirmwareDataTest, GivesUpAfterTwentyReadsAndReadsNothingUnwritten) {
    Rig rig;
    ExchangeRecorder recorder;
    const uint8_t chunk[46] = {};
    EXPECT_FALSE(SendFirmwareData(rig.link, chunk, 0, 46, 46, &recorder));
    // The extra 1 is the "written" entry; every read that follows times out and adds one "none".
    EXPECT_EQ(recorder.seen.size(), 1u + CHUNK_READ_ATTEMPTS);
    EXPECT_EQ(rig.channel.ReadCount(), static_cast<int>(CHUNK_READ_ATTEMPTS));

    Rig unwritten;
    unwritten.channel.SetWriteResult(0);
    // A waiting acknowledgement makes the check strict: if the answer were read despite the failed
    // write, the call could succeed and the read count would no longer be 0.
    unwritten.channel.Queue(Ack(CMD_FIRMWARE_DATA));
    ExchangeRecorder none;
    EXPECT_FALSE(SendFirmwareData(unwritten.link, chunk, 0, 46, 46, &none));
    EXPECT_EQ(none.seen, std::vector<std::string>{"not written"});
    EXPECT_EQ(unwritten.channel.ReadCount(), 0);
}

}  // namespace
}  // namespace tevoro

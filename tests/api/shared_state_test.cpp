// The state shared between processes: names, name table, WaitWorking and the
// idle-time bookkeeping.
#include "api/global_information.h"
#include "api/handle_table.h"
#include "api/shared_state.h"
#include "platform/clock.h"
#include "platform/debug_class.h"
#include "platform/event.h"
#include "platform/shared_memory.h"
#include "platform/system_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

namespace
{

// Device object names join both numbers in decimal with nothing between them: 4294967295 and 12
// give "429496729512", and the builders succeed even for the largest 32-bit value.
TEST(SharedStateNames, BuildersFormatTheFixedNames)
{
    char name[kObjectNameLength];
    ASSERT_TRUE(BuildInitTerminateEventName(name));
    EXPECT_STREQ(name, "L350_INIT_TERMINATE_API_EVENT0D67");
    ASSERT_TRUE(BuildNameTableName(name));
    EXPECT_STREQ(name, "L350_NAME_TABLE_LIST_GMEM");
    NAME_TABLE entry{};
    ASSERT_TRUE(BuildDeviceObjectNames(4294967295u, 12, &entry));
    EXPECT_STREQ(entry.szGlobalMemoryName, "L350_DEVICE_GMEM_429496729512");
    EXPECT_STREQ(entry.szGlobalMemoryEventName, "L350_DEVICE_GMEMEVENT_429496729512");
    EXPECT_STREQ(entry.szApiEventName, "L350_DEVICE_APIEVENT_429496729512");
}

// strncpy copies at most one byte less than the field, so the value-initialized last byte keeps
// even a long path terminated.
DEVICE_ENTRY Key(const char* path)
{
    DEVICE_ENTRY key{};
    key.dwLocationID = kObjectNameLength;
    std::strncpy(key.pszDeviceName, path, sizeof(key.pszDeviceName) - 1);
    return key;
}

// The serial is copied with memcpy up to the field's size, so a serial as long as the field is
// stored without a terminating zero.
NAME_TABLE Entry(const char* path, WORD vid, WORD pid, const char* serial)
{
    NAME_TABLE entry{};
    entry.bInUse = 1;
    entry.Key = Key(path);
    entry.DevInfo.wVendorID = vid;
    entry.DevInfo.wProductID = pid;
    std::memcpy(entry.DevInfo.SerialNumber, serial,
                std::min(std::strlen(serial), sizeof(entry.DevInfo.SerialNumber)));
    return entry;
}

class NameTableTest : public ::testing::Test
{
protected:
    // The NameTable_ functions take the table's name rather than a pointer, so the section must
    // exist under the fixed name before any of them runs.
    void SetUp() override
    {
        ASSERT_TRUE(BuildNameTableName(name));
        ASSERT_TRUE(section.Create(name, kNameTableSectionSize));
    }
    char name[kObjectNameLength] = {};
    SharedMemory section;
};

TEST_F(NameTableTest, FindByKeyGivesEntryOrFreeSlot)
{
    const NAME_TABLE first = Entry("usb:001:002", 0x3350, 0x350, "SN1");
    NAME_TABLE unused = Entry("usb:001:003", 0x3350, 0x350, "SN2");
    unused.bInUse = 0;
    ASSERT_TRUE(NameTable_WriteEntry(name, 0, &unused));
    ASSERT_TRUE(NameTable_WriteEntry(name, 1, &first));

    // Both outputs start at 7, so the checks show that the call wrote them.
    int32_t index = 7, freeIndex = 7;
    NAME_TABLE found{};
    ASSERT_TRUE(NameTable_FindByKey(name, &first.Key, &index, &freeIndex, &found));
    EXPECT_EQ(index, 1);
    EXPECT_EQ(std::memcmp(&found, &first, sizeof(NAME_TABLE)), 0);

    // An entry not in use never matches; its slot is the first free one.
    ASSERT_TRUE(NameTable_FindByKey(name, &unused.Key, &index, &freeIndex, &found));
    // The unused entry sits in slot 0 with the very key being looked up; it is still not reported
    // as a match.
    EXPECT_EQ(index, -1);
    EXPECT_EQ(freeIndex, 0);
    // The free-slot output may be null when only the lookup is wanted.
    ASSERT_TRUE(NameTable_FindByKey(name, &unused.Key, &index, nullptr, &found));
    EXPECT_EQ(index, -1);

    // A full table has no free slot.
    for (int32_t i = 0; i < static_cast<int32_t>(kNameTableEntries); ++i) {
        // Every path differs from the looked-up key, so all slots are in use and none matches.
        const NAME_TABLE entry = Entry(("usb:002:" + std::to_string(i)).c_str(), 1, 2, "S");
        ASSERT_TRUE(NameTable_WriteEntry(name, i, &entry));
    }
    ASSERT_TRUE(NameTable_FindByKey(name, &unused.Key, &index, &freeIndex, &found));
    EXPECT_EQ(index, -1);
    EXPECT_EQ(freeIndex, -1);
}

TEST_F(NameTableTest, WriteOutsideTableAndMissingTableFail)
{
    const NAME_TABLE entry = Entry("usb:001:002", 1, 2, "S");
    // Valid indexes run from 0 to kNameTableEntries - 1; both bounds just outside fail.
    EXPECT_FALSE(NameTable_WriteEntry(name, -1, &entry));
    EXPECT_FALSE(NameTable_WriteEntry(name, static_cast<int32_t>(kNameTableEntries), &entry));
    int32_t index = 0;
    NAME_TABLE found{};
    DEVICE_ENTRY key{};
    EXPECT_FALSE(NameTable_FindByKey("L350_NO_TABLE", &entry.Key, &index, nullptr, &found));
    EXPECT_FALSE(NameTable_WriteEntry("L350_NO_TABLE", 0, &entry));
    EXPECT_FALSE(NameTable_FindByDeviceString("L350_NO_TABLE", "usb:0x1:0x2:S", &key));
    // A section of that name too small to be a name table is not walked.
    SharedMemory small;
    // 64 bytes is less than kNameTableSectionSize, and the lookup fails instead of reading past
    // the section.
    ASSERT_TRUE(small.Create("L350_SMALL_TABLE", 64));
    EXPECT_FALSE(NameTable_FindByKey("L350_SMALL_TABLE", &entry.Key, &index, nullptr, &found));
}

// Entries are matched on the "usb:0x<vid>:0x<pid>:<serial>" form of their device data, with
// letters compared regardless of case, and entries not in use are skipped.
TEST_F(NameTableTest, FindByDeviceStringIgnoresCase)
{
    NAME_TABLE unused = Entry("usb:001:001", 0x3350, 0x350, "AB12cd");
    unused.bInUse = 0;
    // A serial number that fills its field without a terminating zero.
    const NAME_TABLE full = Entry("usb:001:002", 0xABC, 0x1, "123456789012345678901234");
    const NAME_TABLE device = Entry("usb:001:003", 0x3350, 0x350, "AB12cd");
    ASSERT_TRUE(NameTable_WriteEntry(name, 0, &unused));
    ASSERT_TRUE(NameTable_WriteEntry(name, 1, &full));
    ASSERT_TRUE(NameTable_WriteEntry(name, 2, &device));
    DEVICE_ENTRY key{};
    ASSERT_TRUE(NameTable_FindByDeviceString(name, "USB:0X3350:0X350:ab12CD", &key));
    EXPECT_EQ(std::memcmp(&key, &device.Key, sizeof(DEVICE_ENTRY)), 0);
    // This match succeeds even though the stored serial fills its field without a terminating
    // zero.
    ASSERT_TRUE(NameTable_FindByDeviceString(name, "usb:0xabc:0x1:123456789012345678901234", &key));
    EXPECT_EQ(std::memcmp(&key, &full.Key, sizeof(DEVICE_ENTRY)), 0);
    // "0x0350" has a leading zero and does not match 0x350, so the ids are compared as text, not
    // as numbers.
    EXPECT_FALSE(NameTable_FindByDeviceString(name, "usb:0x3350:0x0350:AB12cd", &key));
}

class WaitWorkingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // At a scale of 1000, one second of clock time passes in one real millisecond.
        platform::Clock::SetScale(1000); // the 60 one-second sleeps take 60 ms
        handle.pApiEvent = std::make_unique<Event>();
        ASSERT_TRUE(handle.pApiEvent->Create("L350_DEVICE_APIEVENT_11"));
        handle.pGlobalInformation = &info;
        // The stored status equals the status each test waits on, so nothing ends the wait unless
        // a test changes it.
        info.dwScannerStatus = kScanning;
    }
    void TearDown() override { platform::Clock::SetScale(1); }
    GLOBAL_INFORMATION info{};
    HANDLE_TABLE handle;
    // The error pair and exitWork start at 9, so the checks show that WaitWorking wrote them.
    ERROR_PAIR pair{9, 9};
    DWORD exitWork = 9;
};

// With a status that never changes, the wait gives up after at least 60000 ms of clock time,
// returns TRUE and leaves exitWork 0 and no error. The log shows that kScanning is 3.
TEST_F(WaitWorkingTest, StatusThatNeverChangesEndsAfterSixtySeconds)
{
    DebugClass::Start("LLDLog.txt", 8); // the debug-output channel: standard error
    testing::internal::CaptureStderr();
    const QWORD start = platform::Clock::GetTickCount64();
    const BOOL ok = WaitWorking(&handle, &pair, 15000, kScanning, &exitWork);
    const QWORD waited = platform::Clock::GetTickCount64() - start;
    const std::string log = testing::internal::GetCapturedStderr();
    DebugClass::Start("LLDLog.txt", 0);
    ASSERT_TRUE(ok);
    EXPECT_EQ(log, "=>WaitWorking,dwWorkingScannerStatus=3\n<=WaitWorking,exit_work=0\n");
    EXPECT_GE(waited, 60000u);
    EXPECT_EQ(exitWork, 0u);
    EXPECT_EQ(pair.dwShortErrorCode, 0u);
    EXPECT_EQ(pair.dwLongErrorCode, 0u);
    // The lock is free again.
    EXPECT_TRUE(handle.pApiEvent->_SeizeControl(0));
}

// The owner thread opens the same named lock and can change the status only once it holds that
// lock, so WaitWorking must let go of the lock between its checks; seeing the change sets exitWork
// to 1.
TEST_F(WaitWorkingTest, StatusChangeEndsTheWait)
{
    std::atomic<bool> changed{false};
    std::thread owner([&] {
        Event lock;
        ASSERT_TRUE(lock.Open("L350_DEVICE_APIEVENT_11"));
        platform::Clock::Sleep(3000);
        ASSERT_TRUE(lock._SeizeControl(15000));
        info.dwScannerStatus = kReady;
        lock._ReleaseControl();
        changed = true;
    });
    ASSERT_TRUE(WaitWorking(&handle, &pair, 15000, kScanning, &exitWork));
    owner.join();
    EXPECT_TRUE(changed);
    EXPECT_EQ(exitWork, 1u);
}

// Another opener holds the lock, so WaitWorking cannot get it within 100 ms. It then returns FALSE
// with 150/2000, the pair the multiprocess tests see for a busy device, and skips its exit log
// line.
TEST_F(WaitWorkingTest, LockNotObtainedIsBusy)
{
    Event other;
    ASSERT_TRUE(other.Open("L350_DEVICE_APIEVENT_11"));
    ASSERT_TRUE(other._SeizeControl(0));
    DebugClass::Start("LLDLog.txt", 8);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(WaitWorking(&handle, &pair, 100, kScanning, &exitWork));
    const std::string log = testing::internal::GetCapturedStderr();
    DebugClass::Start("LLDLog.txt", 0);
    EXPECT_EQ(log.rfind("=>WaitWorking,dwWorkingScannerStatus=3\n", 0), 0u) << log;
    EXPECT_EQ(log.find("<=WaitWorking"), std::string::npos) << log; // no exit line on failure
    EXPECT_EQ(pair.dwShortErrorCode, 150u);
    EXPECT_EQ(pair.dwLongErrorCode, 2000u);
    EXPECT_EQ(exitWork, 0u);
}

// The result is 1 only when hardware support is set, the power-save minutes are nonzero, a last
// access is recorded and at least that many minutes have passed. For example, 2 minutes with the
// last access 3 minutes ago gives 1, and 1 minute ago gives 0. A last access in the future gives
// 0, and a null record gives 0 while still returning TRUE.
TEST(IdleTimeTest, ElapsedOnlyWhenEverythingSaysSo)
{
    QWORD now = 0;
    // The cases are built from the same clock the function reads, so "now" lines up with its own
    // reading.
    ASSERT_TRUE(SystemAPI::GetSystemTimeInMillisecond(&now));
    struct Case {
        const char* what;
        BYTE bySupport;
        WORD wMinutes;
        QWORD qwLast;
        DWORD dwExpected;
    };
    const Case cases[] = {
        {"elapsed", 1, 2, now - 3 * 60000, 1},
        {"not yet", 1, 2, now - 60000, 0},
        {"no hardware support", 0, 2, now - 3 * 60000, 0},
        {"power saving off", 1, 0, 1, 0},
        {"never accessed", 1, 2, 0, 0},
        {"clock set back", 1, 2, now + 10 * 60000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GLOBAL_INFORMATION info{};
        info.byAutoPowerSave_HWSupport = c.bySupport;
        info.wPowerSaveTime = c.wMinutes;
        info.qwLastAccessTime = c.qwLast;
        DWORD elapsed = 9;
        ASSERT_TRUE(GI2_IsIdleTimeElapsed(&info, &elapsed));
        EXPECT_EQ(elapsed, c.dwExpected);
    }
    DWORD elapsed = 9;
    ASSERT_TRUE(GI2_IsIdleTimeElapsed(nullptr, &elapsed));
    EXPECT_EQ(elapsed, 0u);
}

TEST(IdleTimeTest, UpdateStoresCurrentTime)
{
    // A null record is accepted and reported as success.
    EXPECT_TRUE(GI2_UpdateLastAccessTime(nullptr));
    GLOBAL_INFORMATION info{};
    QWORD before = 0, after = 0;
    ASSERT_TRUE(SystemAPI::GetSystemTimeInMillisecond(&before));
    ASSERT_TRUE(GI2_UpdateLastAccessTime(&info));
    ASSERT_TRUE(SystemAPI::GetSystemTimeInMillisecond(&after));
    // gtest binds its arguments by reference, and no reference can be formed to a packed member,
    // so the value is copied to a local first.
    const QWORD stored = info.qwLastAccessTime; // a packed field: copied first
    EXPECT_GE(stored, before);
    EXPECT_LE(stored, after);
}

} // namespace

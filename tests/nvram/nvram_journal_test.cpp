// The NVRAM write journal: what a reader finds in it after a writer stopped at
// any point, which damaged or foreign journals are refused, the bounds of a
// write set, and the journal section outliving every process that had it
// open (the creating process adopts what a killed predecessor left).
#include "nvram/nvram_journal.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<BYTE>;

constexpr const char* kKey = "emu:/tmp/scanner.sock";

struct Piece {
    DWORD dwAddress;
    Bytes bytes;
};

// The old bytes of a piece, as its writer would have read them: here the new
// ones inverted, so that they differ in every bit.
Bytes OldOf(const Bytes& bytes)
{
    Bytes old = bytes;
    for (BYTE& b : old)
        b = static_cast<BYTE>(~b);
    return old;
}

NvramWriteSet SetOf(const std::vector<Piece>& pieces)
{
    NvramWriteSet ws;
    for (const Piece& p : pieces) {
        EXPECT_TRUE(ws.Add(p.bytes.data(), p.dwAddress, static_cast<DWORD>(p.bytes.size())));
        const Bytes old = OldOf(p.bytes);
        std::memcpy(ws.OldBytes(ws.Count() - 1), old.data(), old.size());
    }
    return ws;
}

std::vector<Piece> PiecesOf(const NvramWriteSet& ws)
{
    std::vector<Piece> pieces;
    for (DWORD i = 0; i < ws.Count(); ++i)
        pieces.push_back({ws.Address(i), Bytes(ws.Bytes(i), ws.Bytes(i) + ws.Length(i))});
    return pieces;
}

std::vector<Piece> OldPiecesOf(const NvramWriteSet& ws)
{
    std::vector<Piece> pieces;
    for (DWORD i = 0; i < ws.Count(); ++i)
        pieces.push_back({ws.Address(i), Bytes(ws.OldBytes(i), ws.OldBytes(i) + ws.Length(i))});
    return pieces;
}

std::vector<Piece> OldOf(const std::vector<Piece>& pieces)
{
    std::vector<Piece> old;
    for (const Piece& p : pieces)
        old.push_back({p.dwAddress, OldOf(p.bytes)});
    return old;
}

bool operator==(const Piece& a, const Piece& b)
{
    return a.dwAddress == b.dwAddress && a.bytes == b.bytes;
}

// A record write of the user fields and one that spans the USB serial record.
const std::vector<Piece> kRecordA = {{272, {0x11, 0x11, 0x11, 0x11}},
                                     {306, {1, 0}},
                                     {342, {11, 0}},
                                     {345, {0x33, 0x33, 0x33, 0x33}}};
const std::vector<Piece> kRecordB = {
    {318, Bytes(24, 'S')}, {112, {15, 'S', 'S', 'S'}}, {2047, {0x7F}}, {0, Bytes(16, 0xA5)}};

// A journal in plain memory, the way a section holds it.
struct JournalMemory {
    std::vector<BYTE> view = std::vector<BYTE>(sizeof(NVRAM_JOURNAL), 0);
    NVRAM_JOURNAL& Record() { return *reinterpret_cast<NVRAM_JOURNAL*>(view.data()); }
    NvramJournalState Inspect(NvramWriteSet* pws, const char* pszKey = kKey)
    {
        return NvramJournal_Inspect(view.data(), view.size(), pszKey, pws);
    }
};

// A committed write reads back with its new and its old bytes; once marked
// for restoring (its own call failed) it reads back the same, but to be taken
// back, and a cleared journal holds nothing.
TEST(NvramJournalRecord, CommittedWriteReadsBackPieceForPiece)
{
    for (const auto& pieces : {kRecordA, kRecordB}) {
        JournalMemory j;
        EXPECT_FALSE(NvramJournal_MarkRestore(j.view.data(), j.view.size()));
        ASSERT_TRUE(NvramJournal_Commit(j.view.data(), j.view.size(), 7, kKey, SetOf(pieces)));
        NvramWriteSet found;
        ASSERT_EQ(j.Inspect(&found), NvramJournalState::kCommitted);
        EXPECT_EQ(PiecesOf(found), pieces);
        EXPECT_EQ(OldPiecesOf(found), OldOf(pieces));

        ASSERT_TRUE(NvramJournal_MarkRestore(j.view.data(), j.view.size()));
        ASSERT_EQ(j.Inspect(&found), NvramJournalState::kRestore);
        EXPECT_EQ(PiecesOf(found), pieces);
        EXPECT_EQ(OldPiecesOf(found), OldOf(pieces));

        NvramJournal_Clear(j.view.data(), j.view.size());
        EXPECT_EQ(j.Inspect(&found), NvramJournalState::kEmpty);
        EXPECT_EQ(found.Count(), 0u);
        EXPECT_FALSE(NvramJournal_MarkRestore(j.view.data(), j.view.size()));
    }
}

// A restore mark left from an earlier write never carries over to the next
// commit: the next write is rolled forward if its writer dies.
TEST(NvramJournalRecord, NewCommitWithdrawsAnEarlierRestoreMark)
{
    JournalMemory j;
    ASSERT_TRUE(NvramJournal_Commit(j.view.data(), j.view.size(), 1, kKey, SetOf(kRecordA)));
    ASSERT_TRUE(NvramJournal_MarkRestore(j.view.data(), j.view.size()));
    ASSERT_TRUE(NvramJournal_Commit(j.view.data(), j.view.size(), 2, kKey, SetOf(kRecordB)));
    NvramWriteSet found;
    EXPECT_EQ(j.Inspect(&found), NvramJournalState::kCommitted);
    EXPECT_EQ(PiecesOf(found), kRecordB);
}

// A writer stopped while recording a new write, after an earlier write was
// committed and not cleared (it failed part-way): the earlier commit is
// withdrawn before any byte of the new record changes, so a reader never
// replays a record that is half the old and half the new.
TEST(NvramJournalRecord, WriterStoppedWhileRecordingLeavesNothingCommitted)
{
    JournalMemory j;
    ASSERT_TRUE(NvramJournal_Commit(j.view.data(), j.view.size(), 1, kKey, SetOf(kRecordA)));
    NvramJournalState atRecorded = NvramJournalState::kCommitted;
    static JournalMemory* s_pJournal = nullptr;
    static NvramJournalState* s_pState = nullptr;
    s_pJournal = &j;
    s_pState = &atRecorded;
    NvramJournal_SetHook([](NvramJournalStep step, DWORD) {
        if (step == NvramJournalStep::kRecorded)
            *s_pState = s_pJournal->Inspect(nullptr);
    });
    ASSERT_TRUE(NvramJournal_Commit(j.view.data(), j.view.size(), 2, kKey, SetOf(kRecordB)));
    NvramJournal_SetHook(nullptr);
    EXPECT_EQ(atRecorded, NvramJournalState::kEmpty);
    NvramWriteSet found;
    ASSERT_EQ(j.Inspect(&found), NvramJournalState::kCommitted);
    EXPECT_EQ(PiecesOf(found), kRecordB);
}

// Journals a reader must not replay: each damage of a committed journal.
struct Damage {
    const char* name;
    std::function<void(JournalMemory&)> apply;
    size_t cbView; // 0: the whole record
};

const Damage kDamages[] = {
    {"DataByteFlipped", [](JournalMemory& j) { j.Record().data[3] ^= 0x01; }, 0},
    {"OldByteFlipped",
     [](JournalMemory& j) { j.Record().data[j.Record().dwDataLength + 1] ^= 0x01; }, 0},
    {"RestoreMarkerOfAnotherRecord", [](JournalMemory& j) { j.Record().dwRestore = 99; }, 0},
    {"ExtentAddressChanged", [](JournalMemory& j) { j.Record().extents[1].wAddress += 16; }, 0},
    {"ExtentLengthChanged", [](JournalMemory& j) { j.Record().extents[0].wLength = 3; }, 0},
    {"SequenceChanged", [](JournalMemory& j) { j.Record().dwSequence += 1; }, 0},
    {"CommitMarkerOfAnotherRecord", [](JournalMemory& j) { j.Record().dwCommitted = 99; }, 0},
    {"ChecksumChanged", [](JournalMemory& j) { j.Record().dwChecksum ^= 0x100; }, 0},
    {"OtherMagic", [](JournalMemory& j) { j.Record().dwMagic = 0; }, 0},
    {"FirstLayout", [](JournalMemory& j) { j.Record().dwLayout = 1; }, 0},
    {"LaterLayout", [](JournalMemory& j) { j.Record().dwLayout = 3; }, 0},
    {"TooManyExtents", [](JournalMemory& j) { j.Record().dwExtentCount = 65; }, 0},
    {"DataLongerThanTheMemory", [](JournalMemory& j) { j.Record().dwDataLength = 4096; }, 0},
    {"SectionOneByteShort", [](JournalMemory&) {}, sizeof(NVRAM_JOURNAL) - 1},
    {"SectionOneByteLong", [](JournalMemory& j) { j.view.push_back(0); },
     sizeof(NVRAM_JOURNAL) + 1},
};

void PrintTo(const Damage& d, std::ostream* os)
{
    *os << d.name;
}

class NvramJournalDamage : public ::testing::TestWithParam<Damage>
{
};

TEST_P(NvramJournalDamage, IsNotReplayed)
{
    JournalMemory j;
    ASSERT_TRUE(NvramJournal_Commit(j.view.data(), j.view.size(), 5, kKey, SetOf(kRecordA)));
    GetParam().apply(j);
    const size_t cbView = GetParam().cbView != 0 ? GetParam().cbView : j.view.size();
    NvramWriteSet found;
    EXPECT_EQ(NvramJournal_Inspect(j.view.data(), cbView, kKey, &found),
              NvramJournalState::kInvalid);
    EXPECT_EQ(found.Count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Damages, NvramJournalDamage, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& p) { return p.param.name; });

// A section an older build left behind (same size, the first layout: no old
// bytes, the process id where the restore marker now lies) holds a whole,
// committed record of its own kind: it is refused, never applied.
TEST(NvramJournalRecord, RecordOfTheFirstLayoutIsNotReplayed)
{
    JournalMemory j;
    BYTE* p = j.view.data();
    const auto put = [p](size_t offset, DWORD value) { std::memcpy(p + offset, &value, 4); };
    const DWORD dwSequence = 3;
    put(0, 0x314A564E); // "NVJ1"
    put(4, 1);
    put(12, dwSequence);
    put(20, 1);    // one extent
    put(24, 4);    // four bytes
    put(28, 4242); // the writer's process id
    std::memcpy(p + 32, kKey, std::strlen(kKey));
    const WORD extent[2] = {342, 4};
    std::memcpy(p + 288, extent, sizeof(extent));
    const BYTE data[4] = {30, 0, 0, 0};
    std::memcpy(p + 544, data, sizeof(data));
    // Its checksum: FNV-1a over the sequence, then bytes 20 to the end of its data.
    uint32_t hash = 2166136261u;
    const auto fnv = [&hash](const BYTE* pby, size_t cb) {
        for (size_t i = 0; i < cb; ++i) {
            hash ^= pby[i];
            hash *= 16777619u;
        }
    };
    fnv(reinterpret_cast<const BYTE*>(&dwSequence), 4);
    fnv(p + 20, 544 - 20 + 4);
    put(16, hash);
    put(8, dwSequence); // committed last

    NvramWriteSet found;
    EXPECT_EQ(j.Inspect(&found), NvramJournalState::kInvalid);
    EXPECT_EQ(found.Count(), 0u);
}

TEST(NvramJournalRecord, JournalOfAnotherDeviceIsNotReplayed)
{
    JournalMemory j;
    ASSERT_TRUE(NvramJournal_Commit(j.view.data(), j.view.size(), 5, kKey, SetOf(kRecordA)));
    EXPECT_EQ(j.Inspect(nullptr, "emu:/tmp/other.sock"), NvramJournalState::kInvalid);
    EXPECT_EQ(j.Inspect(nullptr, "emu:/tmp/scanner.sock2"), NvramJournalState::kInvalid);
    EXPECT_EQ(j.Inspect(nullptr, kKey), NvramJournalState::kCommitted);
}

TEST(NvramJournalRecord, CommitRefusesWhatItCannotRecord)
{
    JournalMemory j;
    const NvramWriteSet ws = SetOf(kRecordA);
    EXPECT_FALSE(NvramJournal_Commit(j.view.data(), j.view.size() - 1, 5, kKey, ws));
    EXPECT_FALSE(NvramJournal_Commit(j.view.data(), j.view.size(), 0, kKey, ws));
    EXPECT_FALSE(NvramJournal_Commit(j.view.data(), j.view.size(), 5,
                                     std::string(kNvramJournalKeyLength, 'k').c_str(), ws));
    EXPECT_FALSE(NvramJournal_Commit(nullptr, j.view.size(), 5, kKey, ws));
    EXPECT_EQ(j.Inspect(nullptr), NvramJournalState::kEmpty);
}

// ---- the write set ---------------------------------------------------------------

struct AddCase {
    const char* name;
    DWORD dwAddress;
    DWORD dwLength;
    bool bAdded;
};

const AddCase kAddCases[] = {
    {"FirstByte", 0, 1, true},
    {"LastByte", 2047, 1, true},
    {"AsMuchAsTheJournalHolds", 0, kNvramJournalWriteSize, true},
    {"MoreThanTheJournalHolds", 0, kNvramJournalWriteSize + 1, false},
    {"Empty", 16, 0, false},
    {"PastTheEnd", 2048, 1, false},
    {"CrossingTheEnd", 2040, 9, false},
    {"HugeLength", 4, 0xFFFFFFFF, false},
};

void PrintTo(const AddCase& c, std::ostream* os)
{
    *os << c.name;
}

class NvramWriteSetAdd : public ::testing::TestWithParam<AddCase>
{
};

TEST_P(NvramWriteSetAdd, TakesOnlyPiecesInsideTheMemory)
{
    const AddCase& c = GetParam();
    static const Bytes kData(4096, 0x5A);
    NvramWriteSet ws;
    EXPECT_EQ(ws.Add(kData.data(), c.dwAddress, c.dwLength) != FALSE, c.bAdded);
    EXPECT_EQ(ws.Count(), c.bAdded ? 1u : 0u);
    EXPECT_EQ(ws.DataLength(), c.bAdded ? c.dwLength : 0u);
}

INSTANTIATE_TEST_SUITE_P(Pieces, NvramWriteSetAdd, ::testing::ValuesIn(kAddCases),
                         [](const ::testing::TestParamInfo<AddCase>& p) { return p.param.name; });

TEST(NvramWriteSet, FullSetRefusesFurtherPiecesAndKeepsWhatItHas)
{
    const BYTE byte = 1;
    NvramWriteSet ws;
    for (DWORD i = 0; i < kNvramJournalMaxExtents; ++i)
        ASSERT_TRUE(ws.Add(&byte, i, 1));
    EXPECT_FALSE(ws.Add(&byte, 100, 1));
    EXPECT_EQ(ws.Count(), kNvramJournalMaxExtents);

    // The bytes are bounded too: as many as the journal holds beside their
    // old bytes, then nothing more.
    const Bytes whole(kNvramJournalWriteSize, 2);
    NvramWriteSet big;
    ASSERT_TRUE(big.Add(whole.data(), 0, kNvramJournalWriteSize));
    EXPECT_FALSE(big.Add(&byte, 0, 1));
    EXPECT_EQ(big.Count(), 1u);
    EXPECT_EQ(big.Bytes(0)[kNvramJournalWriteSize - 1], 2);
}

// ---- the section ----------------------------------------------------------------

std::string SectionName(const char* pszSuffix)
{
    return std::string("L350_NVJOURNAL_TEST_") +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + pszSuffix;
}

TEST(NvramJournalSection, AttachedProcessSeesTheCreatorsJournal)
{
    const std::string name = SectionName("");
    NvramJournal creator;
    ASSERT_TRUE(creator.Create(name.c_str(), kKey)) << creator.GetErrorDescription();
    NvramJournal attached;
    ASSERT_TRUE(attached.Open(name.c_str(), kKey)) << attached.GetErrorDescription();
    ASSERT_TRUE(attached.Commit(SetOf(kRecordA)));
    NvramWriteSet found;
    ASSERT_EQ(creator.Inspect(&found), NvramJournalState::kCommitted);
    EXPECT_EQ(PiecesOf(found), kRecordA);
    creator.Clear();
    EXPECT_EQ(attached.Inspect(&found), NvramJournalState::kEmpty);
    // A later commit takes the next sequence number.
    const DWORD dwSequence = attached.LastSequence();
    ASSERT_TRUE(creator.Commit(SetOf(kRecordB)));
    EXPECT_EQ(attached.LastSequence(), dwSequence + 1);
}

// A creating process killed with a committed journal (nobody else had the
// section open): the next creating process adopts the section with its
// content; a section nobody left behind starts empty.
TEST(NvramJournalSection, NextCreatorAdoptsTheJournalOfAKilledOne)
{
    const std::string name = SectionName("");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        NvramJournal journal;
        const bool bOk = journal.Create(name.c_str(), kKey) && journal.Commit(SetOf(kRecordB));
        // Ends without closing anything, as a killed process does.
        ::_exit(bOk ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    NvramJournal next;
    ASSERT_TRUE(next.Create(name.c_str(), kKey)) << next.GetErrorDescription();
    NvramWriteSet found;
    ASSERT_EQ(next.Inspect(&found), NvramJournalState::kCommitted);
    EXPECT_EQ(PiecesOf(found), kRecordB);

    NvramJournal fresh;
    ASSERT_TRUE(fresh.Create(SectionName("_fresh").c_str(), kKey));
    EXPECT_EQ(fresh.Inspect(&found), NvramJournalState::kEmpty);
}

TEST(NvramJournalSection, AttachedProcessFindsNoJournalWithoutACreator)
{
    NvramJournal attached;
    EXPECT_FALSE(attached.Open(SectionName("").c_str(), kKey));
    EXPECT_EQ(attached.Inspect(nullptr), NvramJournalState::kEmpty);
    EXPECT_FALSE(attached.Commit(SetOf(kRecordA)));
}

} // namespace

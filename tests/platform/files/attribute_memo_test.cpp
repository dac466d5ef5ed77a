// The memory of attributes already read: an answer is taken again only for the same file with
// the same change time, and only where that time was settled when the attributes were read.
#include <gtest/gtest.h>

#include "ce/files.h"
#include "files/file_info.h"

namespace {

using ce::files::AttributeMemo;
using ce::files::Status;

Status FileAt(std::uint64_t inode, time_t ctimeSeconds, long ctimeNanoseconds = 0) {
    Status st;
    st.kind = Status::Kind::File;
    st.device = 7;
    st.inode = inode;
    st.ctime = {ctimeSeconds, ctimeNanoseconds};
    return st;
}

constexpr time_t kNow = 1'800'000'000;

TEST(AttributeMemo, AnswersOnlyForTheSameFileUnchanged) {
    AttributeMemo memo;
    const Status kept = FileAt(42, kNow - 3600);
    memo.Keep(kept, FILE_ATTRIBUTE_HIDDEN, {kNow, 0});

    struct Case {
        const char* label;
        Status asked;
        bool answered;
    };
    Status otherDevice = kept;
    otherDevice.device = 8;
    const Case cases[] = {
        {"the same file, unchanged", kept, true},
        {"changed a nanosecond later", FileAt(42, kNow - 3600, 1), false},
        {"changed just now", FileAt(42, kNow), false},
        {"another file", FileAt(43, kNow - 3600), false},
        {"the same inode on another device", otherDevice, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        DWORD attributes = 0;
        EXPECT_EQ(memo.Find(c.asked, attributes), c.answered);
        if (c.answered) {
            EXPECT_EQ(attributes, static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN));
        }
    }
}

// A file changed within the last clock steps of any file system could be changed again without
// its change time moving: what was read of it then is never taken again.
TEST(AttributeMemo, KeepsNothingOfAFileChangedLately) {
    AttributeMemo memo;
    for (time_t age : {0, 1}) {
        const Status st = FileAt(100 + static_cast<std::uint64_t>(age), kNow - age, 999'999'999);
        memo.Keep(st, FILE_ATTRIBUTE_SYSTEM, {kNow, 500'000'000});
        DWORD attributes = 0;
        EXPECT_FALSE(memo.Find(st, attributes)) << "changed " << age << " s before the reading";
    }
    const Status settled = FileAt(200, kNow - 2);
    memo.Keep(settled, FILE_ATTRIBUTE_SYSTEM, {kNow, 0});
    DWORD attributes = 0;
    EXPECT_TRUE(memo.Find(settled, attributes));
    EXPECT_EQ(attributes, static_cast<DWORD>(FILE_ATTRIBUTE_SYSTEM));
}

// Files that fall on the same place replace one another; none is ever taken for another.
TEST(AttributeMemo, AFileKeptLaterReplacesNoneButItsOwnAnswer) {
    AttributeMemo memo;
    for (std::uint64_t inode = 1; inode <= 5000; ++inode)
        memo.Keep(FileAt(inode, kNow - 60), inode % 2 ? FILE_ATTRIBUTE_HIDDEN : 0, {kNow, 0});
    int answered = 0;
    for (std::uint64_t inode = 1; inode <= 5000; ++inode) {
        DWORD attributes = 0xFFFF;
        if (!memo.Find(FileAt(inode, kNow - 60), attributes)) continue;
        ++answered;
        ASSERT_EQ(attributes, static_cast<DWORD>(inode % 2 ? FILE_ATTRIBUTE_HIDDEN : 0)) << inode;
    }
    EXPECT_GT(answered, 0);
    EXPECT_LT(answered, 5000);  // a fixed number of files is kept, not the whole tree
}

}  // namespace

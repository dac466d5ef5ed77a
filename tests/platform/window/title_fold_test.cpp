// Window titles and class names compare as the file system compares names: letter case folded
// in ASCII and in the other scripts the device folds, nothing else.
#include <string>
#include <vector>

#include "ce/ce.h"
#include "device_fixture.h"
#include "text/name_fold.h"

namespace {

using testing_support::DeviceTest;
using testing_support::W;

struct FoldCase {
    const char* label;
    std::string title;  // UTF-8
    std::string query;
    bool same;
};

const std::vector<FoldCase> kTitles = {
    {"ASCII", "Progress Window", "PROGRESS window", true},
    {"Latin-1",
     "\xC3\x9C"
     "ber \xC3\xA4ltere",
     "\xC3\xBC"
     "BER \xC3\x84LTERE",
     true},
    {"Latin Extended-A",
     "\xC5\x81\xC3\xB3"
     "d\xC5\xBA",
     "\xC5\x82\xC3\x93"
     "D\xC5\xB9",
     true},
    {"Greek", "\xCE\xA9\xCE\xA3", "\xCF\x89\xCF\x83", true},
    {"Cyrillic", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
     "\xD0\xBF\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2", true},
    {"Cyrillic with the Ukrainian I", "\xD0\x86", "\xD1\x96", true},
    {"full-width Latin", "\xEF\xBC\xA1\xEF\xBC\xA2", "\xEF\xBD\x81\xEF\xBD\x82", true},
    {"no case: Hangul", "\xED\x95\x9C\xEA\xB8\x80", "\xED\x95\x9C\xEA\xB8\x80", true},
    {"other letter", "abc", "abd", false},
    {"accent kept", "\xC3\xA9t\xC3\xA9", "ete", false},
    {"no folding to two letters",
     "stra\xC3\x9F"
     "e",
     "STRASSE", false},
    {"dotted capital I is its own", "\xC4\xB0", "i", false},
    {"longer", "Progress", "Progress ", false},
    // Caveat: scripts beyond the BMP compare exactly (Deseret capital and small long I).
    {"beyond the BMP", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", false},
};

class TitleFoldTest : public DeviceTest {};

TEST_F(TitleFoldTest, FindWindowFoldsTitlesLikeFileNames) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = u"FOLDPROBE";
    static const bool registered = RegisterClassW(&wc) != 0;
    ASSERT_TRUE(registered);
    for (const FoldCase& c : kTitles) {
        SCOPED_TRACE(c.label);
        const std::u16string title = W(c.title), query = W(c.query);
        HWND h = CreateWindowExW(0, u"FOLDPROBE", title.c_str(), 0, 0, 0, 10, 10, nullptr, nullptr,
                                 nullptr, nullptr);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(FindWindowW(nullptr, query.c_str()), c.same ? h : nullptr);
        EXPECT_EQ(FindWindowW(nullptr, title.c_str()), h);
        DestroyWindow(h);
    }
}

TEST_F(TitleFoldTest, ClassNamesFoldTheSameWay) {
    for (const FoldCase& c : kTitles) {
        SCOPED_TRACE(c.label);
        const std::u16string name = u"class " + W(c.title), query = u"class " + W(c.query);
        WNDCLASSW wc{};
        wc.lpfnWndProc = DefWindowProcW;
        wc.lpszClassName = name.c_str();
        if (!RegisterClassW(&wc)) {
            ASSERT_EQ(GetLastError(), DWORD{ERROR_CLASS_ALREADY_EXISTS});
        }
        HWND h = CreateWindowExW(0, name.c_str(), u"class probe", 0, 0, 0, 10, 10, nullptr, nullptr,
                                 nullptr, nullptr);
        ASSERT_NE(h, nullptr);
        SetLastError(0xdeadbeef);
        HWND byQuery = CreateWindowExW(0, query.c_str(), u"class probe", 0, 0, 0, 10, 10, nullptr,
                                       nullptr, nullptr, nullptr);
        EXPECT_EQ(byQuery != nullptr, c.same);
        if (!c.same) {
            EXPECT_EQ(GetLastError(), DWORD{ERROR_CANNOT_FIND_WND_CLASS});
        }
        if (byQuery) DestroyWindow(byQuery);
        DestroyWindow(h);
    }
}

// The X display compares the titles and classes of other programs' windows in UTF-8.
TEST(TitleFold, Utf8NamesFoldAsTheirUtf16Forms) {
    for (const FoldCase& c : kTitles) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ce::text::SameName(c.title, c.query), c.same);
        EXPECT_EQ(ce::text::SameName(W(c.title), W(c.query)), c.same);
    }
}

}  // namespace

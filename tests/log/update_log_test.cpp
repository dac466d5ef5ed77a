// The update log: hourly files, the stamp, bytes written as they are, the debug mirror, overlong
// messages and calls that overlap.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device_fixture.h"
#include "log/UpdateLog.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Cp949;

SYSTEMTIME At(int year, int month, int day, int hour, int minute, int second) {
    SYSTEMTIME t{};
    t.wYear = static_cast<WORD>(year);
    t.wMonth = static_cast<WORD>(month);
    t.wDay = static_cast<WORD>(day);
    t.wHour = static_cast<WORD>(hour);
    t.wMinute = static_cast<WORD>(minute);
    t.wSecond = static_cast<WORD>(second);
    return t;
}

class UpdateLog : public testing_support::DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        MakeDir("\\ResidentFlash\\Log");
    }
    void TearDown() override {
        SetDebugMirror(0);
        DeviceTest::TearDown();
    }

    // Sends the kernel debug output to a file of the temporary root.
    fs::path MirrorToFile() {
        fs::path out = root / "debug.out";
        settings.debugOut = out.string();
        ce::host::Configure(settings);
        SetDebugMirror(1);
        return out;
    }

    std::vector<std::string> LogFiles() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(Host("\\ResidentFlash\\Log")))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// What the debug output receives for an entry: every byte as one unit of its signed value,
// each unit as the UTF-8 of its code point.
std::string AsMirrored(const std::string& entry) {
    std::string out;
    for (unsigned char b : entry) {
        if (b < 0x80) {
            out += static_cast<char>(b);
        } else {
            unsigned int u = 0xFF00u | b;  // three UTF-8 bytes: EF, BC..BF, 80..BF
            out += static_cast<char>(0xE0 | (u >> 12));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return out;
}

TEST_F(UpdateLog, EntryIsStampTagAndMessage) {
    WriteUpdateLog("%s %s[%d] Sleep[%d]\r\n", "<I>", "CPatchList::SLEEP", 306, 500);
    EXPECT_EQ(LogFiles(), std::vector<std::string>{"updater-2026121310.log"});
    EXPECT_EQ(ReadFile("\\ResidentFlash\\Log\\updater-2026121310.log"),
              "2026/12/13 10:00:00 [Updater]<I> CPatchList::SLEEP[306] Sleep[500]\r\n");
}

// Moves one second on at every reading, so that an entry that read the clock twice would be
// stamped with a time its file's name does not hold.
class SteppingClock final : public ce::host::Clock {
  public:
    explicit SteppingClock(ce::host::VirtualClock& base) : base_(base) {}
    SYSTEMTIME LocalTime() override {
        const SYSTEMTIME now = base_.LocalTime();
        base_.Advance(1000);
        return now;
    }
    void Sleep(DWORD milliseconds) override { base_.Sleep(milliseconds); }
    DWORD TickCount() override { return base_.TickCount(); }

  private:
    ce::host::VirtualClock& base_;
};

// One reading of the clock names the file and stamps the entry; a new hour opens a new file.
TEST_F(UpdateLog, HourlyFilesAndZeroPadding) {
    struct Case {
        SYSTEMTIME first;
        const char* firstFile;
        const char* firstStamp;
        const char* secondFile;
        const char* secondStamp;
    };
    const Case cases[] = {
        {At(2027, 1, 2, 9, 59, 59), "updater-2027010209.log", "2027/01/02 09:59:59",
         "updater-2027010210.log", "2027/01/02 10:00:00"},
        {At(2026, 12, 31, 23, 59, 59), "updater-2026123123.log", "2026/12/31 23:59:59",
         "updater-2027010100.log", "2027/01/01 00:00:00"},
        {At(2026, 3, 4, 5, 6, 7), "updater-2026030405.log", "2026/03/04 05:06:07",
         "updater-2026030405.log", "2026/03/04 05:06:08"},
    };
    SteppingClock stepping(clock);
    ce::host::Clock* const before = ce::host::InstallClock(&stepping);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firstStamp);
        clock.SetLocalTime(c.first);
        WriteUpdateLog("first\r\n");  // the second entry is a second later: one reading each
        WriteUpdateLog("second\r\n");
        std::string first = std::string(c.firstStamp) + " [Updater]first\r\n";
        std::string second = std::string(c.secondStamp) + " [Updater]second\r\n";
        std::string logDir = "\\ResidentFlash\\Log\\";
        if (std::string(c.firstFile) == c.secondFile) {
            EXPECT_EQ(ReadFile(logDir + c.firstFile), first + second);
        } else {
            EXPECT_EQ(ReadFile(logDir + c.firstFile), first);
            EXPECT_EQ(ReadFile(logDir + c.secondFile), second);
        }
    }
    ce::host::InstallClock(before);
}

TEST_F(UpdateLog, AppendsAndAddsNoLineEnd) {
    WriteUpdateLog("one");
    WriteUpdateLog("two\r\n");
    EXPECT_EQ(ReadFile("\\ResidentFlash\\Log\\updater-2026121310.log"),
              "2026/12/13 10:00:00 [Updater]one2026/12/13 10:00:00 [Updater]two\r\n");
}

// Values are text: a '%' that comes in a value reaches the file and the mirror as it is.
TEST_F(UpdateLog, PercentInValuesIsWrittenAsIs) {
    fs::path mirror = MirrorToFile();
    WriteUpdateLog("%s %s[%d] %s\r\n", "<I>", "CPatchList::RM", 357, "\\a%d%s%%b.txt");
    const std::string entry =
        "2026/12/13 10:00:00 [Updater]<I> CPatchList::RM[357] \\a%d%s%%b.txt\r\n";
    EXPECT_EQ(ReadFile("\\ResidentFlash\\Log\\updater-2026121310.log"), entry);
    EXPECT_EQ(testing_support::ReadHostFile(mirror), entry);
}

// Korean bytes go to the file unchanged; the mirror widens each byte by its signed value, so
// they arrive as units 0xFF80..0xFFFF while ASCII reads normally.
TEST_F(UpdateLog, MirrorWidensBytesBySign) {
    fs::path mirror = MirrorToFile();
    const std::string format = Cp949("%s %s[%d] 결과[%d] DELETE 파일이름[%s]\r\n");
    WriteUpdateLog(format.c_str(), "<I>", "CPatchList::RM", 374, 1, "\\ResidentFlash\\a.txt");
    const std::string entry =
        "2026/12/13 10:00:00 [Updater]" +
        Cp949("<I> CPatchList::RM[374] 결과[1] DELETE 파일이름[\\ResidentFlash\\a.txt]\r\n");
    EXPECT_EQ(ReadFile("\\ResidentFlash\\Log\\updater-2026121310.log"), entry);
    const std::string mirrored = testing_support::ReadHostFile(mirror);
    EXPECT_EQ(mirrored, AsMirrored(entry));
    // 결 is B0 E1 in code page 949: U+FFB0 U+FFE1.
    EXPECT_NE(mirrored.find("\xEF\xBE\xB0\xEF\xBF\xA1"), std::string::npos);
}

TEST_F(UpdateLog, MirrorOffSendsNothing) {
    fs::path mirror = MirrorToFile();
    SetDebugMirror(0);
    WriteUpdateLog("quiet\r\n");
    EXPECT_EQ(testing_support::ReadHostFile(mirror), "");
    EXPECT_EQ(ReadFile("\\ResidentFlash\\Log\\updater-2026121310.log"),
              "2026/12/13 10:00:00 [Updater]quiet\r\n");
}

TEST_F(UpdateLog, MissingFolderLosesTheEntryButNotTheMirror) {
    fs::remove(Host("\\ResidentFlash\\Log"));
    fs::path mirror = MirrorToFile();
    WriteUpdateLog("lost\r\n");
    EXPECT_FALSE(Exists("\\ResidentFlash\\Log"));
    EXPECT_EQ(testing_support::ReadHostFile(mirror), "2026/12/13 10:00:00 [Updater]lost\r\n");
}

// An entry holds at most 1023 bytes: the 29-byte stamp and 994 bytes of message. Longer
// messages are cut there; an entry whose format ends in CR LF keeps its CR LF.
TEST_F(UpdateLog, OverlongMessagesAreCut) {
    struct Case {
        const char* format;
        size_t valueBytes;
        std::string expectedMessage;
    };
    const std::string stamp = "2026/12/13 10:00:00 [Updater]";
    const Case cases[] = {
        {"%s\r\n", 992, std::string(992, 'x') + "\r\n"},   // fits exactly
        {"%s\r\n", 993, std::string(992, 'x') + "\r\n"},   // one byte over
        {"%s\r\n", 1021, std::string(992, 'x') + "\r\n"},  // fills the message buffer
        {"%s\r\n", 5000, std::string(992, 'x') + "\r\n"},  // does not fit it
        {"%s", 994, std::string(994, 'x')},
        {"%s", 5000, std::string(994, 'x')},
    };
    fs::path mirror = MirrorToFile();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.valueBytes));
        fs::remove(Host("\\ResidentFlash\\Log\\updater-2026121310.log"));
        fs::remove(mirror);
        WriteUpdateLog(c.format, std::string(c.valueBytes, 'x').c_str());
        EXPECT_EQ(ReadFile("\\ResidentFlash\\Log\\updater-2026121310.log"),
                  stamp + c.expectedMessage);
        EXPECT_EQ(testing_support::ReadHostFile(mirror), stamp + c.expectedMessage);
    }
}

// Entries from two threads never mix: every line is one whole entry, and the file and the
// debug output receive the entries in the same order.
TEST_F(UpdateLog, OverlappingCallsDoNotMix) {
    constexpr int kPerThread = 200;
    fs::path mirror = MirrorToFile();
    const std::string a(300, 'a');
    const std::string b(300, 'b');
    auto writer = [](const std::string* text) {
        for (int i = 0; i < kPerThread; ++i) WriteUpdateLog("%s\r\n", text->c_str());
    };
    std::thread ta(writer, &a);
    std::thread tb(writer, &b);
    ta.join();
    tb.join();

    const std::string stamp = "2026/12/13 10:00:00 [Updater]";
    std::vector<std::string> orders;
    for (const std::string& text : {ReadFile("\\ResidentFlash\\Log\\updater-2026121310.log"),
                                    testing_support::ReadHostFile(mirror)}) {
        std::istringstream in(text);
        std::string order;
        for (std::string line; std::getline(in, line);) {
            if (line == stamp + a + "\r")
                order += 'a';
            else if (line == stamp + b + "\r")
                order += 'b';
            else
                ADD_FAILURE() << "mixed entry: " << line.substr(0, 80);
        }
        EXPECT_EQ(std::count(order.begin(), order.end(), 'a'), kPerThread);
        EXPECT_EQ(std::count(order.begin(), order.end(), 'b'), kPerThread);
        orders.push_back(order);
    }
    EXPECT_EQ(orders[0], orders[1]);
}

}  // namespace

// wsprintfW, NKDbgPrintfW, the call trace and Sleep.
#include <gtest/gtest.h>

#include <climits>

#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ce/ce.h"
#include "ce/host/settings.h"
#include "device_fixture.h"

namespace {

using testing_support::Cp949;
using testing_support::DeviceTest;
using testing_support::W;

std::u16string Format(const std::function<int(LPWSTR)>& call, int* count = nullptr) {
    WCHAR buffer[1100];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    const int n = call(buffer);
    if (count) *count = n;
    return std::u16string(buffer);
}

class FormatTest : public DeviceTest {};

TEST_F(FormatTest, Conversions) {
    const std::string narrowKorean = Cp949("업데이트");
    struct Case {
        const char* label;
        std::function<int(LPWSTR)> call;
        std::u16string expected;
    };
    const Case cases[] = {
        {"wide %s", [](LPWSTR b) { return wsprintfW(b, u"%s\\call_%d.wav", u"\\Sound", 60); },
         u"\\Sound\\call_60.wav"},
        {"narrow %S and %hs",
         [&](LPWSTR b) { return wsprintfW(b, u"%S|%hs", "abc", narrowKorean.c_str()); },
         u"abc|" + W("업데이트")},
        {"wide %ls and %ws", [](LPWSTR b) { return wsprintfW(b, u"%ls%ws", u"a", u"b"); }, u"ab"},
        {"characters", [](LPWSTR b) { return wsprintfW(b, u"%c%C%hc", u'\uD55C', 'x', 'y'); },
         u"\uD55Cxy"},
        {"signed", [](LPWSTR b) { return wsprintfW(b, u"%d %i %ld %+d % d", -42, 7, -1, 5, 5); },
         u"-42 7 -1 +5  5"},
        {"unsigned and hex",
         [](LPWSTR b) { return wsprintfW(b, u"%u %x %X %#x %lu", 4000000000u, 255, 255, 255, 7u); },
         u"4000000000 ff FF 0xff 7"},
        {"short", [](LPWSTR b) { return wsprintfW(b, u"%hd %hu", 65535, 65537); }, u"-1 1"},
        {"64-bit", [](LPWSTR b) { return wsprintfW(b, u"%I64d %llu", -5LL, 1ULL << 40); },
         u"-5 1099511627776"},
        {"width and flags",
         [](LPWSTR b) {
             return wsprintfW(b, u"[%5d][%-5d][%05d][%04X][%-4s]", 42, 42, -42, 10, u"ab");
         },
         u"[   42][42   ][-0042][000A][ab  ]"},
        {"precision",
         [](LPWSTR b) { return wsprintfW(b, u"[%.3d][%.2s][%.1hs]", 7, u"abc", "xyz"); },
         u"[007][ab][x]"},
        {"star width", [](LPWSTR b) { return wsprintfW(b, u"[%*d]", 4, 1); }, u"[   1]"},
        {"percent and unknown", [](LPWSTR b) { return wsprintfW(b, u"100%% %q"); }, u"100% q"},
        {"null strings", [](LPWSTR b) { return wsprintfW(b, u"%s %S", nullptr, nullptr); },
         u"(null) (null)"},
        {"pointer", [](LPWSTR b) { return wsprintfW(b, u"%p", reinterpret_cast<void*>(0xABCD)); },
         std::u16string(2 * sizeof(void*) - 4, u'0') + u"ABCD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        int n = -1;
        EXPECT_EQ(Format(c.call, &n), c.expected);
        EXPECT_EQ(n, static_cast<int>(c.expected.size()));
    }
}

TEST_F(FormatTest, OutputStopsAt1024UnitsWithTheTerminator) {
    const std::u16string longText(3000, u'x');
    WCHAR buffer[1100];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    EXPECT_EQ(wsprintfW(buffer, u"ab%s", longText.c_str()), 1023);
    EXPECT_EQ(buffer[1022], u'x');
    EXPECT_EQ(buffer[1023], 0);
    EXPECT_EQ(buffer[1024], u'#');
    EXPECT_EQ(lstrlenW(buffer), 1023);
    EXPECT_EQ(lstrlenW(nullptr), 0);
}

// Widths and precisions given as values, however large or small, stay within the output and
// cost no more than the output they fill (found by fuzzing: INT_MAX took seconds, INT_MIN
// overflowed, a huge precision asked for gigabytes).
TEST_F(FormatTest, WidthsAndPrecisionsGivenAsValuesAreBounded) {
    struct Case {
        const char* name;
        int (*format)(LPWSTR);
        std::u16string start;
    } cases[] = {
        {"largest width", [](LPWSTR b) { return wsprintfW(b, u"%*d", INT_MAX, 5); }, u"   "},
        {"smallest width", [](LPWSTR b) { return wsprintfW(b, u"%*d|", INT_MIN, 5); }, u"5   "},
        {"largest precision", [](LPWSTR b) { return wsprintfW(b, u"%.*d", INT_MAX, 5); }, u"000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WCHAR buffer[1100];
        EXPECT_EQ(c.format(buffer), 1023);
        EXPECT_EQ(std::u16string(buffer).substr(0, c.start.size()), c.start);
    }
}

TEST_F(FormatTest, DebugOutputIsUtf8OfEachUnitWithoutLimit) {
    settings.debugOut = (root / "debug.txt").string();
    ce::host::Configure(settings);
    const std::u16string longText(3000, u'y');
    NKDbgPrintfW(u"%s %d\r\n", u"caf\u00E9 \uD55C", 5);
    NKDbgPrintfW(u"%s|%s|%s\r\n", u"\xD800", u"\xFF80\xFFFF", u"\U0001F600");
    NKDbgPrintfW(u"%s\r\n", longText.c_str());
    EXPECT_EQ(testing_support::ReadHostFile(root / "debug.txt"),
              "caf\xC3\xA9 \xED\x95\x9C 5\r\n"
              "\xED\xA0\x80|\xEF\xBE\x80\xEF\xBF\xBF|\xF0\x9F\x98\x80\r\n" +
                  std::string(3000, 'y') + "\r\n");
}

TEST_F(FormatTest, ConcurrentDebugLinesNeverMix) {
    settings.debugOut = (root / "debug.txt").string();
    ce::host::Configure(settings);
    constexpr int kThreads = 4, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            const std::u16string filler(300, static_cast<char16_t>(u'a' + t));
            for (int i = 0; i < kLines; ++i) NKDbgPrintfW(u"%d:%d:%s\n", t, i, filler.c_str());
        });
    for (std::thread& th : threads) th.join();
    std::istringstream lines(testing_support::ReadHostFile(root / "debug.txt"));
    std::set<std::string> seen;
    for (std::string line; std::getline(lines, line);) {
        const std::size_t colon = line.find(':', line.find(':') + 1);
        ASSERT_NE(colon, std::string::npos) << line;
        const char fill = static_cast<char>('a' + (line[0] - '0'));
        EXPECT_EQ(line.substr(colon + 1), std::string(300, fill));
        seen.insert(line.substr(0, colon));
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST_F(FormatTest, SleepRecordsThePauseAndTracesIt) {
    settings.trace = (root / "trace.txt").string();
    ce::host::Configure(settings);
    Sleep(1000);
    Sleep(0);
    EXPECT_EQ(clock.Pauses(), (std::vector<DWORD>{1000, 0}));
    EXPECT_EQ(testing_support::ReadHostFile(root / "trace.txt"), "Sleep 1000\nSleep 0\n");
}

TEST_F(FormatTest, NoTraceFileWithoutTheSetting) {
    Sleep(5);
    EXPECT_EQ(clock.Pauses(), (std::vector<DWORD>{5}));
    EXPECT_EQ(Tree("\\"), (std::map<std::string, std::string>{}));
}

}  // namespace

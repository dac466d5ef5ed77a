// Windows of other programs on the in-memory display: programs of one device root find each
// other's windows by title and send them messages; a program that is gone, or that runs on
// another device root, is out of sight. The other programs are this test program started again.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ce/ce.h"
#include "ce/host/display.h"
#include "child_process.h"
#include "device_fixture.h"
#include "folder_alias.h"
#include "patience.h"

namespace {

using testing_support::ChildRun;
using testing_support::DeviceTest;
const auto kDeadline = testing_support::Patience();
constexpr UINT WM_PING = WM_USER + 7;
constexpr int kChildFd = 3;

std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// The child's side: reports what its window procedure receives on the pipe.
void Report(const std::string& line) { (void)!::write(kChildFd, line.data(), line.size()); }

bool created = false;  // the child's window exists

LRESULT CALLBACK ChildProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_DESTROY) {
        Report("destroy\n");
        if (!std::getenv("CE_XPROC_STAY")) PostQuitMessage(0);
        return 0;
    }
    if (m == WM_PING || m == WM_TIMER || m == WM_CREATE) {
        const char* name = m == WM_PING ? "ping " : m == WM_TIMER ? "timer " : "create ";
        // The window's own creation comes before anyone can send it a thing.
        if (m != WM_CREATE || created)
            Report(name + std::to_string(w) + " " + std::to_string(l) + "\n");
        return 0;
    }
    return DefWindowProcW(h, m, w, l);
}

class HeadlessXprocTest : public DeviceTest {
  protected:
    void TearDown() override {
        children_.clear();  // killed
        for (auto& extra : extraRoots_) std::filesystem::remove_all(extra);
        DeviceTest::TearDown();
    }

    // Starts a program on the device root with one window of that title; returns once the
    // window exists.
    // With `find`, the child first says whether it finds a window of that title ("found\n" or
    // "missing\n").
    pid_t StartChild(const std::string& title, const std::filesystem::path& device,
                     bool stay = false, const std::string& find = "") {
        std::vector<std::string> env = {"CE_XPROC_TITLE=" + title,
                                        "CE_XPROC_ROOT=" + device.string()};
        if (stay) env.push_back("CE_XPROC_STAY=1");
        if (!find.empty()) env.push_back("CE_XPROC_FIND=" + find);
        auto child =
            std::make_unique<ChildRun>("HeadlessXprocTest.Child", env, kChildFd, /*quiet=*/true);
        const pid_t pid = child->Pid();
        children_[pid] = std::move(child);
        EXPECT_TRUE(ReadUntil(pid, "ready\n")) << Said(pid);
        return pid;
    }

    bool ReadUntil(pid_t pid, const std::string& want) {
        return children_.at(pid)->ReadUntil(want, kDeadline);
    }
    std::string Said(pid_t pid) { return children_.at(pid)->Said(); }
    // Exit code of a child that ends by itself, -1 when it does not.
    int WaitExit(pid_t pid) { return children_.at(pid)->WaitExit(kDeadline); }
    void Kill(pid_t pid) { children_.at(pid)->Kill(); }

    std::filesystem::path OtherRoot() {
        std::string templ = (std::filesystem::temp_directory_path() / "ce-other-XXXXXX").string();
        EXPECT_NE(::mkdtemp(templ.data()), nullptr);
        extraRoots_.push_back(templ);
        return templ;
    }

    std::string Title(const char* what) {
        return std::string("xproc-") + what + "-" + std::to_string(::getpid());
    }

    std::map<pid_t, std::unique_ptr<ChildRun>> children_;
    std::vector<std::filesystem::path> extraRoots_;
};

TEST_F(HeadlessXprocTest, Child) {
    const char* title = std::getenv("CE_XPROC_TITLE");
    const char* device = std::getenv("CE_XPROC_ROOT");
    if (!title || !device) GTEST_SKIP() << "started by the tests below only";
    settings.root = device;
    ce::host::Configure(settings);
    if (const char* find = std::getenv("CE_XPROC_FIND"))
        Report(FindWindowW(nullptr, Wide(find).c_str()) ? "found\n" : "missing\n");
    WNDCLASSW wc{};
    wc.lpfnWndProc = ChildProc;
    wc.lpszClassName = u"XPROCCHILD";
    ASSERT_NE(RegisterClassW(&wc), 0);
    HWND h = CreateWindowExW(0, u"XPROCCHILD", Wide(title).c_str(), WS_VISIBLE, 0, 0, 64, 32,
                             nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    created = true;
    Report("ready\n");
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    EXPECT_TRUE(IsWindow(h)) << "a sent WM_DESTROY destroys nothing";
}

TEST_F(HeadlessXprocTest, AnotherProgramsWindowIsFoundAndGetsItsMessages) {
    const std::string title = Title("found");
    pid_t child = StartChild(title, root);
    const std::u16string wide = Wide(title);

    HWND h = FindWindowW(nullptr, wide.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(FindWindowW(u"XPROCCHILD", wide.c_str()), h) << "same window by class as well";
    EXPECT_EQ(FindWindowW(u"OTHERCLASS", wide.c_str()), nullptr);
    EXPECT_EQ(FindWindowW(nullptr, Wide(title + "x").c_str()), nullptr);
    std::u16string upper = wide;
    for (auto& c : upper) c = c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
    EXPECT_EQ(FindWindowW(nullptr, upper.c_str()), h) << "titles compare without case";
    EXPECT_TRUE(IsWindow(h));
    RECT r{};
    ASSERT_TRUE(GetClientRect(h, &r));
    EXPECT_EQ(r.right, 64);
    EXPECT_EQ(r.bottom, 32);

    // Posted, sent without waiting, and sent: all reach the window procedure in order.
    EXPECT_TRUE(PostMessageW(h, WM_PING, 1, -5));
    ASSERT_TRUE(ReadUntil(child, "ping 1 -5\n")) << Said(child);
    EXPECT_EQ(SendMessageW(h, WM_PING, 2, 0), 0) << "another program cannot answer";
    ASSERT_TRUE(ReadUntil(child, "ping 2 0\n")) << Said(child);
    EXPECT_TRUE(SendNotifyMessageW(h, WM_DESTROY, 0, 0));
    ASSERT_TRUE(ReadUntil(child, "destroy\n")) << Said(child);
    EXPECT_EQ(Said(child), "ready\nping 1 -5\nping 2 0\ndestroy\n");
    EXPECT_EQ(WaitExit(child), 0) << "its window outlived the destroy message";
}

// What only a window's own thread and system make never comes from another program: a second
// creation, the end of the message loop, a timer routine at an address of the sender's.
TEST_F(HeadlessXprocTest, AnotherProgramCannotCreateQuitOrRunATimerRoutine) {
    const std::string title = Title("refused");
    pid_t child = StartChild(title, root);
    HWND h = FindWindowW(nullptr, Wide(title).c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(PostMessageW(h, WM_QUIT, 0, 0));
    EXPECT_TRUE(SendNotifyMessageW(h, WM_CREATE, 0, 0));
    EXPECT_TRUE(PostMessageW(h, WM_CREATE, 0, 0));
    EXPECT_TRUE(PostMessageW(h, WM_TIMER, 4, 0x1000));
    EXPECT_TRUE(PostMessageW(h, WM_TIMER, 5, 0));  // a timer id alone is only a message
    EXPECT_TRUE(PostMessageW(h, WM_PING, 3, 0));
    ASSERT_TRUE(ReadUntil(child, "ping 3 0\n")) << Said(child);
    EXPECT_EQ(Said(child), "ready\ntimer 5 0\nping 3 0\n");
    EXPECT_TRUE(IsWindow(h)) << "its message loop still runs";
}

TEST_F(HeadlessXprocTest, WindowOfAProgramThatIsGoneIsNotFound) {
    const std::string title = Title("gone");
    const std::u16string wide = Wide(title);
    pid_t child = StartChild(title, root, /*stay=*/true);
    HWND h = FindWindowW(nullptr, wide.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(SendNotifyMessageW(h, WM_DESTROY, 0, 0));
    ASSERT_TRUE(ReadUntil(child, "destroy\n"));
    EXPECT_EQ(FindWindowW(nullptr, wide.c_str()), h) << "it stays when told to go";

    Kill(child);
    EXPECT_EQ(FindWindowW(nullptr, wide.c_str()), nullptr);
    EXPECT_FALSE(IsWindow(h));
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(SendNotifyMessageW(h, WM_DESTROY, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(PostMessageW(h, WM_PING, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(ShowWindow(h, SW_SHOW));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(SetForegroundWindow(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(HeadlessXprocTest, WindowOnAnotherDeviceRootIsNotFound) {
    const std::string title = Title("device");
    const std::u16string wide = Wide(title);
    const auto other = OtherRoot();
    pid_t child = StartChild(title, other);
    EXPECT_EQ(FindWindowW(nullptr, wide.c_str()), nullptr);

    // The same device written another way is the same device.
    settings.root = (other / "." / "").string();
    ce::host::Configure(settings);
    HWND h = FindWindowW(nullptr, wide.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(SendNotifyMessageW(h, WM_DESTROY, 0, 0));
    EXPECT_TRUE(ReadUntil(child, "destroy\n"));
}

// The registry belongs to the folder, not to the text of its path.
TEST_F(HeadlessXprocTest, TheSameFolderReachedAnotherWayIsTheSameDevice) {
    testing_support::ForEachAlias(root, [&](const testing_support::FolderAlias& alias) {
        const std::string title = Title("alias");
        const std::u16string wide = Wide(title);
        pid_t child = StartChild(title, alias.Path());
        HWND h = FindWindowW(nullptr, wide.c_str());
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(SendNotifyMessageW(h, WM_DESTROY, 0, 0));
        EXPECT_TRUE(ReadUntil(child, "destroy\n")) << Said(child);
        EXPECT_EQ(WaitExit(child), 0);
    });
}

// The virtual device's screen is its process's alone: the device's other programs do not find
// its windows, and it does not find theirs. Shared again, it does both.
TEST_F(HeadlessXprocTest, APrivateScreenNeitherShowsNorFindsOtherPrograms) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = u"XPROCPARENT";
    static const bool registered = RegisterClassW(&wc) != 0;
    ASSERT_TRUE(registered);
    struct Screen {
        explicit Screen(bool isPrivate) { ce::host::UsePrivateScreen(isPrivate); }
        ~Screen() { ce::host::UsePrivateScreen(false); }
    };
    struct Case {
        const char* what;
        bool isPrivate;
        const char* childSays;
    };
    const Case cases[] = {{"private", true, "missing\nready\n"},
                          {"shared", false, "found\nready\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Screen screen(c.isPrivate);
        const std::string mine = Title(c.isPrivate ? "mine-private" : "mine-shared");
        HWND h = CreateWindowExW(0, u"XPROCPARENT", Wide(mine).c_str(), WS_VISIBLE, 0, 0, 64, 32,
                                 nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(h, nullptr);
        const std::string theirs = Title(c.isPrivate ? "theirs-private" : "theirs-shared");
        pid_t child = StartChild(theirs, root, /*stay=*/false, mine);
        EXPECT_EQ(Said(child), c.childSays);
        EXPECT_EQ(FindWindowW(nullptr, Wide(theirs).c_str()) != nullptr, !c.isPrivate);
        EXPECT_EQ(FindWindowW(nullptr, Wide(mine).c_str()), h) << "its own windows it finds";
        DestroyWindow(h);
    }
}

TEST_F(HeadlessXprocTest, BroughtToTheFrontItIsTheOneFoundFirst) {
    const std::string title = Title("front");
    const std::u16string wide = Wide(title);
    StartChild(title, root, /*stay=*/true);
    HWND older = FindWindowW(nullptr, wide.c_str());
    StartChild(title, root, /*stay=*/true);
    HWND newer = FindWindowW(nullptr, wide.c_str());
    ASSERT_NE(older, nullptr);
    ASSERT_NE(newer, nullptr);
    ASSERT_NE(newer, older) << "the newest window is on top";

    EXPECT_TRUE(ShowWindow(older, SW_SHOW)) << "it was visible";
    EXPECT_EQ(FindWindowW(nullptr, wide.c_str()), older);
    EXPECT_TRUE(SetForegroundWindow(newer));
    EXPECT_EQ(FindWindowW(nullptr, wide.c_str()), newer);
}

}  // namespace

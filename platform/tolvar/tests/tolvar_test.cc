// History ring of the diagnostics layer: order, wrap-around and cut records,
// and events recorded by several threads at once; the debug print's line, a
// fork while other threads record and print, and a print to a pipe whose
// reader has gone.
#include "tolvar.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string text_at(uint32_t i)
{
    return static_cast<const char *>(tolvar_hist_record(i, nullptr, nullptr));
}

TEST(History, KeepsEventsOldestFirst)
{
    tolvar_hist_clear();
    tolvar_hist_event(7, 2, "a");
    tolvar_hist_event(8, 2, "b");
    ASSERT_EQ(tolvar_hist_count(), 2u);
    uint32_t cls = 0, len = 0;
    ASSERT_NE(tolvar_hist_record(1, &cls, &len), nullptr);
    EXPECT_EQ(cls, 8u);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(text_at(0), "a");
    EXPECT_EQ(tolvar_hist_record(2, nullptr, nullptr), nullptr);
}

TEST(History, DropsOldestWhenFull)
{
    tolvar_hist_clear();
    for (int i = 0; i < TOLVAR_HIST_DEPTH + 3; i++) {
        std::string t = std::to_string(i);
        tolvar_hist_event(1, t.size() + 1, t.c_str());
    }
    ASSERT_EQ(tolvar_hist_count(), uint32_t(TOLVAR_HIST_DEPTH));
    EXPECT_EQ(text_at(0), "3");
    EXPECT_EQ(text_at(TOLVAR_HIST_DEPTH - 1), std::to_string(TOLVAR_HIST_DEPTH + 2));
}

TEST(History, CutsLongRecordsAndKeepsThemTerminated)
{
    tolvar_hist_clear();
    std::string big(2 * TOLVAR_HIST_RECORD_MAX, 'x');
    tolvar_hist_event(1, big.size(), big.data());
    uint32_t len = 0;
    const char *r = static_cast<const char *>(tolvar_hist_record(0, nullptr, &len));
    EXPECT_EQ(len, uint32_t(TOLVAR_HIST_RECORD_MAX));
    EXPECT_EQ(std::strlen(r), size_t(TOLVAR_HIST_RECORD_MAX));
}

// Threads that record at once, and have exited when the history is read:
// every event is there, whole, and each thread's come in its order. Each
// record is "<thread> <seq> " padded with its thread's letter to a length
// that varies, so a torn or mixed record shows.
TEST(History, KeepsTheEventsOfConcurrentThreadsWholeAndInOrder)
{
    constexpr int kThreads = 8, kEach = TOLVAR_HIST_DEPTH / kThreads;
    tolvar_hist_clear();
    auto text = [](int t, int seq) {
        std::string s = std::to_string(t) + " " + std::to_string(seq) + " ";
        return s + std::string(size_t(seq % 7 * 9), char('a' + t));
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t, &text] {
            for (int seq = 0; seq < kEach; seq++) {
                std::string s = text(t, seq);
                tolvar_hist_event(uint32_t(t), uint32_t(s.size() + 1), s.c_str());
            }
        });
    for (std::thread &th : threads)
        th.join();

    ASSERT_EQ(tolvar_hist_count(), uint32_t(kThreads * kEach));
    int next[kThreads] = {};
    for (uint32_t i = 0; i < tolvar_hist_count(); i++) {
        uint32_t cls = 0, len = 0;
        const char *r = static_cast<const char *>(tolvar_hist_record(i, &cls, &len));
        int t = -1, seq = -1;
        ASSERT_EQ(std::sscanf(r, "%d %d", &t, &seq), 2) << r;
        ASSERT_TRUE(t >= 0 && t < kThreads && uint32_t(t) == cls) << r;
        EXPECT_EQ(seq, next[t]++) << "thread " << t;
        EXPECT_EQ(r, text(t, seq));
        EXPECT_EQ(len, text(t, seq).size() + 1);
    }
}

TEST(Checks, RecordEverySubtype)
{
    EXPECT_EQ(tolvar_hist_event_subtype_check(0x730000, 100), 0);
}

// Descriptor 2 sent elsewhere while it lives, then put back.
class redirect_stderr {
 public:
    explicit redirect_stderr(int fd) : saved_(dup(2)) { dup2(fd, 2); }
    ~redirect_stderr()
    {
        dup2(saved_, 2);
        close(saved_);
    }
    redirect_stderr(const redirect_stderr &) = delete;
    redirect_stderr &operator=(const redirect_stderr &) = delete;

 private:
    int saved_;
};

// What murvel writes, read back from a pipe.
std::string printed(const std::function<void()> &print)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "no pipe";
    {
        redirect_stderr to(fds[1]);
        print();
    }
    close(fds[1]);
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;)
        s.append(buf, size_t(n));
    close(fds[0]);
    return s;
}

TEST(Print, WritesTheNameAndTheTextAndCutsLongLines)
{
    std::strcpy(tolvar_dbg_modname, "mod");
    EXPECT_EQ(printed([] { murvel(1, tolvar_dbg_modname, 0, "%s: %d\n", "f", 42); }), "[mod] f: 42\n");
    tolvar_dbg_modname[0] = 0;
    EXPECT_EQ(printed([] { murvel(1, tolvar_dbg_modname, 0, "plain\n"); }), "plain\n");
    EXPECT_EQ(printed([] { murvel(1, nullptr, 0, "no name\n"); }), "no name\n");
    std::string big(3 * TOLVAR_PRINT_MAX, 'x');
    std::strcpy(tolvar_dbg_modname, "m");
    EXPECT_EQ(printed([&big] { murvel(1, tolvar_dbg_modname, 0, "%s", big.c_str()); }),
              "[m] " + big.substr(0, TOLVAR_PRINT_MAX - 5));
    tolvar_dbg_modname[0] = 0;
}

// Printing to a pipe whose reader has gone, in every state the host may
// have its SIGPIPE in: the process lives on, the mask (SIGPIPE and the rest)
// and errno are as they were, and a SIGPIPE pending before is still pending,
// while none is left of the print's own.
TEST(Print, BrokenPipeDoesNotKillTheHost)
{
    struct sigaction before;
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &before), 0);
    ASSERT_EQ(before.sa_handler, SIG_DFL);
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    for (int host_blocks = 0; host_blocks < 2; host_blocks++) {
        for (int pending_before = 0; pending_before <= host_blocks; pending_before++) {
            SCOPED_TRACE("host blocks " + std::to_string(host_blocks) + ", pending " + std::to_string(pending_before));
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            close(fds[0]);  // the reader has gone
            sigset_t host, mask;
            sigemptyset(&host);
            if (host_blocks)
                sigaddset(&host, SIGPIPE);
            sigaddset(&host, SIGUSR2);
            ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &host, &mask), 0);
            if (pending_before) {
                ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);
            }
            {
                redirect_stderr to(fds[1]);
                errno = ERANGE;
                murvel(1, "mod", 0, "a line to nobody %d\n", 1);
                EXPECT_EQ(errno, ERANGE);
            }
            sigset_t now, pending;
            ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &now), 0);
            EXPECT_EQ(sigismember(&now, SIGPIPE), host_blocks);
            EXPECT_EQ(sigismember(&now, SIGUSR2), 1);
            ASSERT_EQ(sigpending(&pending), 0);
            EXPECT_EQ(sigismember(&pending, SIGPIPE), pending_before);
            if (pending_before) {
                const struct timespec zero = {0, 0};
                EXPECT_EQ(sigtimedwait(&pipe_set, nullptr, &zero), SIGPIPE);
            }
            ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &mask, nullptr), 0);
            close(fds[1]);
        }
    }
    struct sigaction after;
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, SIG_DFL);
}

// Runs `child` in a forked child and tells its outcome: "" when it returned
// true, else what went wrong. A child that waits for ever is ended by its
// alarm. Once it has written its result, the child waits to be killed, so
// that no exit-time work of the process it copies runs in it (a memory
// checker would report the heap it inherited as leaked).
std::string in_child(const std::function<bool()> &child)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return "fork failed";
    }
    if (pid == 0) {
        close(fds[0]);
        alarm(10);
        const char ok = child() ? 1 : 0;
        if (write(fds[1], &ok, 1) == 1)
            for (;;)
                pause();
        _exit(3);
    }
    close(fds[1]);
    char ok = 0;
    const bool told = read(fds[0], &ok, 1) == 1;  // until the child writes or ends
    close(fds[0]);
    if (told)
        kill(pid, SIGKILL);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return "waitpid failed";
    if (!told)
        return WIFSIGNALED(status) ? "child ended by signal " + std::to_string(WTERMSIG(status))
                                   : "child exited with " + std::to_string(WEXITSTATUS(status));
    return ok ? "" : "the child's check failed";
}

// Two threads record and print in a loop while the main thread forks again
// and again; each child records and prints at once and exits. A child that
// found a lock held by a thread it did not inherit would wait for ever.
TEST(Fork, ChildRecordsAndPrintsWhileOtherThreadsDid)
{
    constexpr int kForks = 200;
    int null = open("/dev/null", O_WRONLY);
    ASSERT_GE(null, 0);
    redirect_stderr quiet(null);
    close(null);
    std::atomic<bool> stop{false};
    std::atomic<long> busy{0};
    auto loop = [&](bool print) {
        while (!stop.load(std::memory_order_relaxed)) {
            if (print)
                murvel(1, "mod", 0, "busy %ld\n", busy.load());
            else
                tolvar_hist_event(1, 5, "busy");
            busy.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::yield();  // lets the forking thread in at once under a serialising checker
        }
    };
    std::thread recorder(loop, false), printer(loop, true);
    while (busy.load() < 2)
        std::this_thread::yield();

    std::string failure;
    int forked = 0;
    for (; forked < kForks && failure.empty(); forked++)
        failure = in_child([forked] {
            tolvar_hist_clear();
            tolvar_hist_event(2, 6, "child");
            murvel(1, "child", 0, "child %d\n", forked);
            return tolvar_hist_count() == 1;
        });
    stop = true;
    recorder.join();
    printer.join();
    EXPECT_EQ(failure, "") << "at fork " << forked;
}

}  // namespace

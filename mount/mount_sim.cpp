// pavlune-mount-sim: a stand-in for the mount's controller.
//
// Makes a pseudo-terminal, links comN in the current directory to it (N from
// the command line, 1 by default), sets the line to 9600 baud 8N1 and prints
// one line per command received, with a millisecond time stamp in the
// program's clock (UT + 9 h):
//   21:30:00.004 T 00 tracking off
// Anything else is printed in hex as not understood. The link is removed
// when the simulator ends, Ctrl-C included. It only ever replaces its own
// kind of link: one that points into /dev/pts and is left dangling.
//
// It answers as the kind of controller chosen on its command line (see
// usage()); SIGUSR1 silences it and brings it back, as a cable pulled out of
// the mount and put back while the adapter stays plugged in.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t stop_requested = 0;
volatile std::sig_atomic_t silence_toggles = 0;

void on_signal(int) { stop_requested = 1; }
void on_usr1(int) { silence_toggles = silence_toggles + 1; }

const char usage_text[] =
    "usage: %s [--older | --silent] [--stuck] [--south] [--delay MS] [N]\n"
    "A stand-in for a mount's controller on the pseudo-terminal linked as comN\n"
    "(N is 1 when left out). It prints every command it receives and answers as\n"
    "the kind of controller chosen:\n"
    "  (default)   answering: '#' after every command, 't' answered with the\n"
    "              tracking mode (0 off, 2 equatorial north, 3 south) and '#',\n"
    "              'K' X echoed as X and '#'\n"
    "  --older     answers the echo and '#' but not 't'\n"
    "  --silent    answers nothing, as a controller that only takes commands\n"
    "              (or a cable out of the mount)\n"
    "  --stuck     answers, but tracking off leaves it tracking (mode 2)\n"
    "  --south     tracks in mode 3 (equatorial south) instead of 2\n"
    "  --delay MS  every answer comes MS milliseconds late\n"
    "It starts tracking. SIGUSR1 silences it and brings it back (a cable pulled\n"
    "out of the mount and put back); ending it removes comN, as an adapter\n"
    "unplugged.\n";

void print_stamp()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // The program's own clock: UT + 9 h, whatever the machine's zone.
    const time_t japan = tv.tv_sec + 9L * 3600;
    tm local{};
    gmtime_r(&japan, &local);
    std::printf("%02d:%02d:%02d.%03ld ", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<long>(tv.tv_usec / 1000));
}

void print_command(unsigned char mode)
{
    print_stamp();
    if (mode == 0x00)
        std::printf("T 00 tracking off\n");
    else if (mode == 0x02)
        std::printf("T 02 tracking on\n");
    else
        std::printf("54 %02X not understood\n", mode);
    std::fflush(stdout);
}

void print_stray(unsigned char byte)
{
    print_stamp();
    std::printf("%02X not understood\n", byte);
    std::fflush(stdout);
}

// True when path is free, or holds a dangling link into /dev/pts left by an
// earlier simulator.
bool may_take(const std::string &path)
{
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISLNK(st.st_mode))
        return false;
    char target[4096];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0)
        return false;
    target[n] = '\0';
    struct stat live{};
    return std::strncmp(target, "/dev/pts/", 9) == 0 && stat(target, &live) != 0;
}

// An answer waiting for its time (the --delay).
struct pending_answer {
    long long due_ms;
    std::string bytes;
};

long long now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

int main(int argc, char **argv)
{
    long port = 1;
    bool older = false, silent = false, stuck = false, south = false;
    long delay_ms = 0;
    bool port_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        char *end = nullptr;
        if (a == "--help" || a == "-h") {
            std::printf(usage_text, argv[0]);
            return 0;
        } else if (a == "--older") {
            older = true;
        } else if (a == "--silent") {
            silent = true;
        } else if (a == "--stuck") {
            stuck = true;
        } else if (a == "--south") {
            south = true;
        } else if (a == "--delay" && i + 1 < argc && (delay_ms = std::strtol(argv[i + 1], &end, 10)) >= 0
                   && *end == '\0') {
            ++i;
        } else if (!port_given && (port = std::strtol(argv[i], &end, 10)) >= 1 && *end == '\0') {
            port_given = true;
        } else {
            std::fprintf(stderr, usage_text, argv[0]);
            return 2;
        }
    }
    if (older && silent) {
        std::fprintf(stderr, usage_text, argv[0]);
        return 2;
    }
    const std::string link = "com" + std::to_string(port);

    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::perror("pseudo-terminal");
        return 1;
    }
    const std::string slave_name = ptsname(master);
    // Holding the slave open keeps the master readable while the program
    // opens and closes the port between commands.
    const int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    if (slave < 0) {
        std::perror(slave_name.c_str());
        return 1;
    }
    termios tio{};
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tcsetattr(slave, TCSANOW, &tio);
    tcgetattr(master, &tio);
    cfmakeraw(&tio);
    tcsetattr(master, TCSANOW, &tio);

    if (!may_take(link)) {
        std::fprintf(stderr, "%s already exists and is not a link left by this simulator; not replacing it\n",
                     link.c_str());
        return 1;
    }
    unlink(link.c_str());
    if (symlink(slave_name.c_str(), link.c_str()) != 0) {
        std::perror(link.c_str());
        return 1;
    }

    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    struct sigaction usr{};
    usr.sa_handler = on_usr1;
    sigemptyset(&usr.sa_mask);
    sigaction(SIGUSR1, &usr, nullptr);

    std::printf("port %ld: %s -> %s, 9600 8N1, %s%s%s; Ctrl-C ends\n", port, link.c_str(), slave_name.c_str(),
                silent ? "silent" : older ? "older (no 't')" : "answering", stuck ? ", stuck tracking" : "",
                delay_ms > 0 ? (", answers " + std::to_string(delay_ms) + " ms late").c_str() : "");
    std::fflush(stdout);

    // The controller's tracking mode: it is tracking when the night begins.
    const unsigned char tracking_mode = south ? 3 : 2;
    unsigned char mode = tracking_mode;
    int waiting_for = 0;  // 'T' or 'K' waiting for its second byte, or 0
    std::vector<pending_answer> answers;
    int toggles_seen = 0;
    auto answer = [&](std::string bytes) {
        if (!silent)
            answers.push_back({now_ms() + delay_ms, std::move(bytes)});
    };
    while (!stop_requested) {
        if (silence_toggles != toggles_seen) {
            toggles_seen = silence_toggles;
            silent = !silent;
            print_stamp();
            std::printf(silent ? "silent now (cable out)\n" : "answering again (cable back)\n");
            std::fflush(stdout);
        }
        // Answers whose time has come go out.
        const long long now = now_ms();
        long long wait = 200;
        for (auto it = answers.begin(); it != answers.end();) {
            if (it->due_ms <= now) {
                if (write(master, it->bytes.data(), it->bytes.size()) < 0)
                    std::perror("answer");
                it = answers.erase(it);
            } else {
                wait = std::min(wait, it->due_ms - now);
                ++it;
            }
        }
        pollfd pfd{master, POLLIN, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(wait));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0 || !(pfd.revents & POLLIN))
            continue;
        unsigned char buf[256];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            continue;
        for (ssize_t i = 0; i < n; ++i) {
            const unsigned char b = buf[i];
            if (waiting_for == 'T') {
                print_command(b);
                waiting_for = 0;
                if (b == 0x00 && !stuck)
                    mode = 0;
                else if (b == 0x02)
                    mode = tracking_mode;
                answer("#");
            } else if (waiting_for == 'K') {
                print_stamp();
                std::printf("K %02X echo\n", b);
                std::fflush(stdout);
                waiting_for = 0;
                answer(std::string(1, static_cast<char>(b)) + "#");
            } else if (b == 'T' || b == 'K') {
                waiting_for = b;
            } else if (b == 't' && !older) {
                print_stamp();
                std::printf("t tracking mode asked: %02X\n", mode);
                std::fflush(stdout);
                answer(std::string(1, static_cast<char>(mode)) + "#");
            } else {
                print_stray(b);
            }
        }
    }
    unlink(link.c_str());
    close(slave);
    close(master);
    return 0;
}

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
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void on_signal(int) { stop_requested = 1; }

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

}  // namespace

int main(int argc, char **argv)
{
    long port = 1;
    if (argc > 2 || (argc == 2 && (port = std::strtol(argv[1], nullptr, 10)) < 1)) {
        std::fprintf(stderr, "usage: %s [port number, 1 by default]\n", argv[0]);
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

    std::printf("port %ld: %s -> %s, 9600 8N1; Ctrl-C ends\n", port, link.c_str(), slave_name.c_str());
    std::fflush(stdout);

    bool have_t = false;  // a 'T' waits for its mode byte
    while (!stop_requested) {
        pollfd pfd{master, POLLIN, 0};
        const int ready = poll(&pfd, 1, 200);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0 || !(pfd.revents & POLLIN))
            continue;
        unsigned char buf[256];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            continue;
        for (ssize_t i = 0; i < n; ++i) {
            if (have_t) {
                print_command(buf[i]);
                have_t = false;
            } else if (buf[i] == 'T') {
                have_t = true;
            } else {
                print_stray(buf[i]);
            }
        }
    }
    unlink(link.c_str());
    close(slave);
    close(master);
    return 0;
}

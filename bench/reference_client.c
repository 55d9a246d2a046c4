/* A minimal client of the decade unit, for comparison in the benchmarks:
 * the same dialogue, frames and pause rule as 807qmk, written the plainest
 * way the platform allows (termios, one blocking read per byte,
 * clock_nanosleep), with none of the program's line editing, screen
 * handling, modem-line rules or background reception. Standard input and
 * output are taken as redirected: a CR ends a line, an LF is ignored. */
#define _DEFAULT_SOURCE /* cfmakeraw */
#define _POSIX_C_SOURCE 200809L

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#define STX 0x02
#define ETX 0x03
#define EOT 0x04
#define ENQ 0x05
#define ACK 0x06

static void say(const char* text, size_t length) {
  while (length > 0) {
    ssize_t n = write(STDOUT_FILENO, text, length);
    if (n <= 0) return;
    text += n;
    length -= (size_t)n;
  }
}

static void sayLine(const char* text) {
  say(text, strlen(text));
  say("\r\n", 2);
}

static void sendAll(int port, const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t n = write(port, bytes, length);
    if (n <= 0) return;
    bytes += n;
    length -= (size_t)n;
  }
}

static int receiveByte(int port) {
  unsigned char byte;
  return read(port, &byte, 1) == 1 ? byte : -1;
}

/* Seconds since local midnight with hundredths, as a single-precision number. */
static float timeOfDayAt(const struct timespec* at) {
  struct tm local;
  localtime_r(&at->tv_sec, &local);
  return (float)(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) +
         (float)(at->tv_nsec / 10000000) / 100.0f;
}

/* Ends at the first reading at least 1.0 s after the start reading, a
 * reading below the start counting as a day later; sleeps until the
 * hundredth at which that reading can first show. */
static void pauseOneSecond(void) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const float start = timeOfDayAt(&now);
  for (;;) {
    float elapsed = timeOfDayAt(&now) - start;
    if (elapsed < 0.0f) elapsed += 86400.0f;
    if (elapsed >= 1.0f) return;
    long hundredths = (long)((1.0f - elapsed) * 100.0f);
    if (hundredths < 1) hundredths = 1;
    long long at = (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
    at = at - at % 10000000LL + hundredths * 10000000LL;
    struct timespec until = {(time_t)(at / 1000000000LL), (long)(at % 1000000000LL)};
    clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &until, NULL);
    clock_gettime(CLOCK_REALTIME, &now);
  }
}

/* The typed line without its CR; -1 at the end of input. */
static int readLine(char* line, size_t room) {
  size_t length = 0;
  for (;;) {
    char c;
    if (read(STDIN_FILENO, &c, 1) != 1) return length > 0 ? (int)length : -1;
    if (c == '\r') break;
    if (c == '\n') continue;
    if (length + 1 < room) line[length++] = c;
  }
  line[length] = '\0';
  return (int)length;
}

static int keyWaiting(void) {
  struct pollfd in = {STDIN_FILENO, POLLIN, 0};
  char c;
  if (poll(&in, 1, 0) != 1 || read(STDIN_FILENO, &c, 1) != 1) return -1;
  return (unsigned char)c;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  sayLine(" ");
  sayLine(
      "    Dekaden Serielle \x9a"
      "bertragung  Test-Programm    ");

  int port = open(argv[1], O_RDWR | O_NOCTTY);
  if (port < 0) return 1;
  struct termios mode;
  tcgetattr(port, &mode);
  cfmakeraw(&mode);
  mode.c_cflag |= CLOCAL | CREAD;
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  cfsetispeed(&mode, B9600);
  cfsetospeed(&mode, B9600);
  tcsetattr(port, TCSANOW, &mode);
  int dtr = TIOCM_DTR, rts = TIOCM_RTS;
  ioctl(port, TIOCMBIS, &dtr);
  ioctl(port, TIOCMBIC, &rts);
  tcflush(port, TCIFLUSH);

  char setpoint[300];
  for (;;) {
    say(" Eingabe des Sollwertes der Dekade : ", 37);
    int length = readLine(setpoint, sizeof setpoint);
    if (length > 0) say(setpoint, (size_t)length);
    say("\r\n", 2);
    if (length <= 0) break;

    char frame[320];
    size_t fill = length < 6 ? 6 - (size_t)length : 0;
    size_t n = 0;
    frame[n++] = EOT;
    memcpy(frame + n, "00pw", 4);
    n += 4;
    frame[n++] = STX;
    memset(frame + n, '0', fill);
    n += fill;
    memcpy(frame + n, setpoint, (size_t)length);
    n += (size_t)length;
    frame[n++] = ETX;
    frame[n++] = '\r';
    sendAll(port, frame, n);
    sayLine(receiveByte(port) == ACK ? "\x9a"
                                       "bertragung richtig abgeschlossen"
                                     : "\x9a"
                                       "bertragungsfehler");

    pauseOneSecond();

    static const char query[] = {EOT, '0', '0', 'p', 'r', ENQ, '\r'};
    sendAll(port, query, sizeof query);
    char reply[512];
    size_t got = 0;
    for (;;) {
      int byte = receiveByte(port);
      if (byte < 0) return 1;
      if (got < sizeof reply) reply[got++] = (char)byte;
      if (byte == ETX) break;
    }
    say("Dekadenstand = : ", 17);
    if (got > 3) say(reply + 3, got - 3 < 6 ? got - 3 : 6);
    const char* status = NULL;
    if (got > 10) {
      switch (reply[10]) {
        case 'Z':
          status = " ";
          break;
        case 'A':
          status = " Allgemeiner Fehler ";
          break;
        case 'B':
          status = " Fehler beim Einlesen";
          break;
        case 'C':
          status = " Fehler beim Motor";
          break;
        case 'D':
          status = " Fehler beim Einlesen und Motor";
          break;
      }
    }
    if (status) sayLine(status);
    if (keyWaiting() == ' ') break;
  }
  ioctl(port, TIOCMBIC, &dtr);
  close(port);
  return 0;
}

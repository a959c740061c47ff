/* Loaded into the plug-in with LD_PRELOAD by the protocol-4 host suite
 * (protocol4.test.js): the plug-in itself writes nothing to its standard
 * streams after the handshake line, so this gives the test a way to make the
 * running process write there. On SIGUSR1 it writes OUTPUT_TEXT to
 * descriptor 1, on SIGUSR2 ERROR_TEXT to descriptor 2, whatever those
 * descriptors are at that moment (after the handshake: the pipes the
 * plug-in redirected them to). */
#include <signal.h>
#include <string.h>
#include <unistd.h>

static const char kOutputText[] = "text written to standard output after the handshake\n";
static const char kErrorText[] = "text written to standard error after the handshake\n";

static void WriteText(int signo) {
  const char* text = signo == SIGUSR1 ? kOutputText : kErrorText;
  size_t len = signo == SIGUSR1 ? sizeof kOutputText - 1 : sizeof kErrorText - 1;
  ssize_t n = write(signo == SIGUSR1 ? 1 : 2, text, len);
  (void)n;
}

__attribute__((constructor)) static void InstallWriters(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = WriteText;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, NULL);
  sigaction(SIGUSR2, &sa, NULL);
}

// srvlist with a signal placed where none sent from outside can be aimed:
// after the terminal reader has restored the terminal, between its
// putting back the caller's signal actions and its last look for a
// signal caught.  This file is linked into srvlist's own sources with
// -Wl,--wrap=sigaction, so that each of their calls of sigaction comes
// here first.  The first call that puts back an action other than the
// handler the reader installed raises SIGTERM before passing the call
// on: the reader's handler for SIGTERM is still in place then, so the
// signal is caught, and only a look made after all the actions are back
// sees it.
#include <signal.h>

extern "C" int __real_sigaction(int sig, const struct sigaction *act, struct sigaction *old);

namespace {

void (*installed)(int) = nullptr;  // the reader's handler, once it is set
bool raised = false;

}  // namespace

extern "C" int __wrap_sigaction(int sig, const struct sigaction *act, struct sigaction *old) {
  if (act != nullptr && !raised) {
    if (installed == nullptr && act->sa_handler != SIG_DFL && act->sa_handler != SIG_IGN) {
      installed = act->sa_handler;
    } else if (installed != nullptr && act->sa_handler != installed) {
      raised = true;
      raise(SIGTERM);
    }
  }
  return __real_sigaction(sig, act, old);
}

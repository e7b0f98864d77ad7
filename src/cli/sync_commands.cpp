// The sync commands are dispatched here; they are not built yet.
#include "cli/commands.h"

namespace corvane::cli {
namespace {

int notImplemented(Invocation& inv) { return PrintError(inv.err, "not implemented yet"); }

}  // namespace

int RunStatus(Invocation& inv) { return notImplemented(inv); }
int RunLogin(Invocation& inv) { return notImplemented(inv); }
int RunRegister(Invocation& inv) { return notImplemented(inv); }
int RunFolder(Invocation& inv) { return notImplemented(inv); }
int RunOff(Invocation& inv) { return notImplemented(inv); }
int RunRun(Invocation& inv) { return notImplemented(inv); }

}  // namespace corvane::cli

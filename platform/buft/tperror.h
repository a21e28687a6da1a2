// Private to the stand-in platform: setting the per-thread error that
// tperrno and tpstrerror report.
#pragma once

#include <string_view>

namespace atmi {

// Sets this thread's tperrno to err and remembers detail ("connection
// refused at //127.0.0.1:4000") as the cause that tpstrerror(err) adds to
// the error's name.  An empty detail means the name alone.
void set_error(int err, std::string_view detail = {});

}  // namespace atmi

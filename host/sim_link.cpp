#include "sim_link.h"

namespace talvek::host {

#if !defined(TALVEK_HOST_HAVE_SIM)
std::unique_ptr<Link> MakeSimLink(const QStringList&, bool, int, QString* error) {
    *error = QStringLiteral("this build has no built-in simulator: give --tcp HOST:PORT or "
                            "--serial DEVICE");
    return nullptr;
}
#endif

} // namespace talvek::host

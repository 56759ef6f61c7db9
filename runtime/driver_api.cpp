/*
 * Finds the driver library, loads it and fills a table of function pointers from its exports. Load
 * walks the candidate places, or just the given path, and stops at the first library that loads;
 * Resolve then looks up each export in it by name. Use the table only after Load has returned
 * true, since a failed lookup leaves a null pointer in it.
 */
#include "driver_api.h"

#include "talvek_version.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

namespace talvek::runtime {

namespace {

QString PlatformFileName() {
#if defined(_WIN32)
    return QStringLiteral("Talvek_CPU.dll");
#elif defined(__APPLE__)
    return QStringLiteral("libTalvek_CPU.dylib");
#else
    return QStringLiteral("libTalvek_CPU.so");
#endif
}

} // namespace

// An empty applicationDir drops the places beside the executable and leaves the bare name and,
// where defined, the build's own path. With /opt/t/bin on Linux the second entry is
// /opt/t/bin/../lib/libTalvek_CPU.so.
QStringList DriverCandidates(const QString& applicationDir) {
    QStringList list;
    if (!applicationDir.isEmpty()) {
        list << QDir(applicationDir).filePath(PlatformFileName());
        list << QDir(applicationDir).filePath(QStringLiteral("../lib/") + PlatformFileName());
        // An installed tool: the library in the prefix's library directory (lib/<multiarch>).
        list << QDir(applicationDir)
                    .filePath(
                        QStringLiteral("../" TALVEK_INSTALL_LIBDIR "/" TALVEK_LIBRARY_SONAME_FILE));
    }
    // Without prefix or suffix: QLibrary tries the platform's own when it loads a bare name.
    list << QStringLiteral("Talvek_CPU");
#ifdef TALVEK_RUNTIME_BUILT_DRIVER
    list << QString::fromUtf8(TALVEK_RUNTIME_BUILT_DRIVER);
#endif
    return list;
}

bool DriverLibrary::Load(const QString& path, const QString& applicationDir, QString* error) {
    QStringList candidates;
    if (!path.isEmpty())
        candidates << path;
    else
        candidates = DriverCandidates(applicationDir);
    QStringList tried;
    for (const QString& candidate : std::as_const(candidates)) {
        // A candidate that names a file that is not there is not worth a load attempt; a bare
        // name goes to the system's search.
        const bool isPath =
            candidate.contains(QLatin1Char('/')) || candidate.contains(QLatin1Char('\\'));
        if (isPath && !QFileInfo::exists(candidate)) {
            // Named by the user: say so plainly (the loader would try other names first and
            // report the last of them).
            if (!path.isEmpty()) tried << QStringLiteral("no such file");
            continue;
        }
        auto lib = std::make_unique<QLibrary>(candidate);
        // Where the platform honours the hint, an undefined symbol fails the load here, with a
        // message, and not a later call into the driver.
        lib->setLoadHints(QLibrary::ResolveAllSymbolsHint);
        if (lib->load()) {
            // Stored before Resolve, which looks the names up through lib_. The first library that
            // loads ends the search: if it lacks an export, Load fails without trying later
            // candidates.
            lib_ = std::move(lib);
            return Resolve(error);
        }
        tried << lib->errorString();
    }
    *error =
        QStringLiteral("cannot load the driver library %1: %2")
            .arg(path.isEmpty() ? QStringLiteral("Talvek_CPU") : path,
                 tried.isEmpty() ? QStringLiteral("not found") : tried.join(QStringLiteral("; ")));
    return false;
}

bool DriverLibrary::Resolve(QString* error) {
    QStringList missing;
    // The cast takes its type from the field, so nothing checks a signature against the library:
    // each field of DriverApi must match its export exactly. Missing names are collected, so that
    // one message lists them all.
    auto get = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(lib_->resolve(name));
        if (!fn) missing << QString::fromLatin1(name);
    };
    get(api_.SetComInfo, "SetComInfo");
    get(api_.RegistCallBackFuncIntf, "RegistCallBackFuncIntf");
    get(api_.FlashLocalRegister, "FlashLocalRegister");
    get(api_.QueryFinishFlag, "QueryFinishFlag");
    get(api_.PLCAddressChangeIntef, "PLCAddressChangeIntef");
    get(api_.AddListReadVar, "AddListReadVar");
    get(api_.AddListWriteVar, "AddListWriteVar");
    get(api_.AddListOnceReadVar, "AddListOnceReadVar");
    get(api_.ReCreatReadVarList, "ReCreatReadVarList");
    get(api_.ComCommunication, "ComCommunication");
    get(api_.DataCom, "DataCom");
    get(api_.GetRegisterData, "GetRegisterData");
    get(api_.SetRegisterData, "SetRegisterData");
    if (missing.isEmpty()) return true;
    *error = QStringLiteral("driver library %1 lacks the export%2 %3")
                 .arg(lib_->fileName(), missing.size() > 1 ? QStringLiteral("s") : QString(),
                      missing.join(QStringLiteral(", ")));
    return false;
}

} // namespace talvek::runtime

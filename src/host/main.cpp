// The host program: creates the application object and the event loop, loads data/app.so from
// beside the executable and runs its entry routine.
#include <QApplication>
#include <QDir>
#include <QLibrary>
#include <cstdio>

using AppEntry = int (*)(int, char**);

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("ZelvoVPN"));
    QApplication::setOrganizationName(QStringLiteral("ZelvoVPN"));

    const QString libraryPath = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("data/app.so"));
    QLibrary library(libraryPath);
    if (!library.load()) {
        std::fprintf(stderr, "ZelvoVPN: cannot load %s: %s\n", qPrintable(libraryPath),
                     qPrintable(library.errorString()));
        return 1;
    }
    auto entry = reinterpret_cast<AppEntry>(library.resolve("zelvo_app_main"));
    if (entry == nullptr) {
        std::fprintf(stderr, "ZelvoVPN: %s has no entry routine\n", qPrintable(libraryPath));
        return 1;
    }
    if (entry(argc, argv) != 0) {
        return 1;
    }
    return QApplication::exec();
}

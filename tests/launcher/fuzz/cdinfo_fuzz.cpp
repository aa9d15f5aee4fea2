// Fuzz target of the cdinfo.ini reader: any file gives a model within its
// bounds, and no item of type 1 names a file outside the disc folder.
//
// Built for libFuzzer with clang; with other compilers the same entry point
// replays the files of the corpus folder (see cdinfo_replay.cpp).
#include "cd.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace
{

void Check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

void CheckPage(const CCD& cd)
{
    const std::vector<MENU_ITEM>& items = cd.GetCurrentPage().items;
    Check(items.size() <= static_cast<std::size_t>(CCD::kMaxItems));
    Check(cd.GetLines().size() <= static_cast<std::size_t>(CCD::kMaxJoinedText));
    Check(JoinLines(cd.GetLines(), CCD::kMaxJoinedText).size() <= CCD::kMaxJoinedText);
    Check(cd.GetCaption().size() < CCD::kPageValueSize);
    Check(cd.GetLineFont().lfFaceName.size() <= 31);
    const QString root = cd.GetDiscDir().chopped(1);
    const QString background = cd.GetBackgroundPath();
    Check(background.isEmpty() || background == root || background.startsWith(cd.GetDiscDir()));
    for (const MENU_ITEM& item : items) {
        Check(item.szText.size() < CCD::kPageValueSize);
        Check(item.szTarget.size() < CCD::kPageValueSize);
        if ((item.dwType & kItemActionMask) == kItemOpenDiscFile) {
            const QString target = ResolveItemTarget(cd.GetDiscDir(), item);
            Check(target.isEmpty() || target == root || target.startsWith(cd.GetDiscDir()));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QTemporaryDir disc;
    const QString dir = disc.path() + u'/';
    {
        QFile file(dir + QStringLiteral("cdinfo.ini"));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            return 0;
        }
        file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    }

    CCD cd(dir, 0x0407);
    cd.LoadCDInfo();
    Check(cd.GetErrorCode() == 0);
    Check(cd.GetExitMessage().size() <= CCD::kMaxJoinedText);
    Check(cd.GetAcrobatMessage().size() <= CCD::kMaxJoinedText);
    Check(cd.GetBMAcrobatMessage().size() <= CCD::kMaxJoinedText);
    Check(cd.GetButtonColor().isValid() && cd.GetItemColor().isValid() &&
          cd.GetLineColor().isValid());
    Check(cd.GetLineTopOffset() >= 0 && cd.GetLineTopOffset() <= 20);

    cd.LoadPage(QStringLiteral("MAIN"), PageDirection::kFirstPage);
    CheckPage(cd);
    // Every page the first page leads to, and back.
    const std::vector<MENU_ITEM> items = cd.GetCurrentPage().items;
    for (const MENU_ITEM& item : items) {
        if ((item.dwType & kItemActionMask) != kItemOpenPage || item.szTarget.isEmpty()) {
            continue;
        }
        cd.LoadPage(item.szTarget, PageDirection::kOpenPage);
        CheckPage(cd);
        cd.LoadPage(QStringLiteral("MAIN"), PageDirection::kGoBack);
        Check(!cd.HasPreviousPage());
    }
    return 0;
}

/*
 * Compares the soft RLIMIT_NOFILE limit with the descriptors listed in /proc/self/fd and words a
 * refusal when fewer than needed are left. An unlimited or unreadable limit, or a listing that
 * cannot be read, gives no refusal.
 */
#include "lifetime/descriptors.h"

#include <algorithm>

#include <dirent.h>
#include <sys/resource.h>

namespace pavlune {

namespace {

// Descriptors open in this process now; -1 when they cannot be counted.
int descriptors_open()
{
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int count = 0;
    while (const dirent *entry = ::readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir(dir);
    return count - 1;  // the listing's own
}

}  // namespace

QString descriptor_shortage(int needed)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return {};
    const int open = descriptors_open();
    if (open < 0)
        return {};
    // Clamped at zero because open can exceed a limit lowered after those descriptors were opened;
    // for example, a limit of 20 with 25 open gives 0 free.
    const rlim_t free = limit.rlim_cur > rlim_t(open) ? limit.rlim_cur - rlim_t(open) : 0;
    if (free >= rlim_t(needed))
        return {};
    return QStringLiteral("タイマーを実行できません。このプログラムが開けるファイル記述子が足りません (上限 %1、使用中 %2)。"
                          "夜のあいだに架台へ追尾停止を送るには、少なくともあと %3 個が要ります。"
                          "ulimit -n %4 以上にしてから起動し直してください。")
        .arg(qulonglong(limit.rlim_cur))
        .arg(open)
        .arg(needed)
        .arg(std::max<qulonglong>(64, qulonglong(open + needed)));
}

}  // namespace pavlune

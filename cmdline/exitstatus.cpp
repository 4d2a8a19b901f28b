/*
 * Gives each exit status its general wording by indexing a table with the status's integer value.
 * It also builds the help's closing paragraph from a list of statuses, each with its own words or
 * the general ones, joined into one sentence and wrapped greedily at 79 columns.
 */
#include "exitstatus.h"

#include <QStringList>

#include <iterator>

namespace {

// The general meanings, in the order of the statuses.
const char *const meanings[] = {
    "done",
    "the program cannot start here",
    "bad usage or input (nothing sent)",
    "port held by another program",
    "any other failure to open or write",
    "no reply in time",
    "the broker refused the credentials or the topic",
    "the broker cannot be reached",
    "the board is not known to the broker or offline",
    "its bridge did not answer in time",
    "its bridge refused a command that would energise interlocked channels together",
};
// Ties the table's length to the last status, so a status added without a meaning fails to
// compile; this relies on the statuses running 0 to Interlocked without gaps.
static_assert(std::size(meanings) == std::size_t(ExitStatus::Interlocked) + 1);

} // namespace

QString exitMeaning(ExitStatus status)
{
    const auto i = std::size_t(status);
    // A value outside the table, such as an int cast to ExitStatus, gives an empty string.
    return i < std::size(meanings) ? QString::fromLatin1(meanings[i]) : QString();
}

QString exitStatusHelp(const QList<ExitMeaning> &statuses)
{
    constexpr int width = 79;
    QStringList parts;
    for (const ExitMeaning &m : statuses)
        parts << QStringLiteral("%1 %2")
                     .arg(exitCode(m.status))
                     .arg(m.text.isEmpty() ? exitMeaning(m.status) : m.text);
    const QString text
        = QStringLiteral("Exit status: ") + parts.join(QStringLiteral(", ")) + QLatin1Char('.');
    QString wrapped, line;
    for (const QString &word : text.split(QLatin1Char(' '))) {
        // A word starts a new line when line, space and word would pass 79 columns, e.g.
        // 75+1+4=80; a word longer than 79 still goes alone on its line, since an empty line
        // always takes it.
        if (!line.isEmpty() && line.size() + 1 + word.size() > width) {
            wrapped += line + QLatin1Char('\n');
            line.clear();
        }
        line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + word;
    }
    return wrapped + line;
}

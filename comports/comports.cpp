/*
 * Maps Com numbers 1 to 16 onto three device families by their offset within each block, and
 * converts between numbers and the "ComN" texts. The one-line table summary is derived from
 * device() itself, so it follows any change to the mapping.
 */
#include "comports.h"

#include <QStringList>

QString ComPorts::device(int n)
{
    if (n >= 1 && n <= 4)
        return QStringLiteral("/dev/ttyS%1").arg(n - 1);
    if (n >= 5 && n <= 12)
        return QStringLiteral("/dev/ttyUSB%1").arg(n - 5);
    if (n >= 13 && n <= 16)
        return QStringLiteral("/dev/ttyACM%1").arg(n - 13);
    return {};
}

QString ComPorts::tableText()
{
    // Runs of Com numbers whose devices differ only in their number.
    const auto family = [](int n) {
        QString name = device(n);
        while (!name.isEmpty() && name.back().isDigit())
            name.chop(1);
        return name;
    };
    const auto number = [&family](int n) { return device(n).mid(family(n).size()); };
    QStringList runs;
    for (int start = first; start <= last;) {
        int end = start;
        // The run grows while the next number is in the same family; Com5's /dev/ttyUSB differs
        // from Com4's /dev/ttyS, closing "Com1-4 /dev/ttyS0-3".
        while (end < last && family(end + 1) == family(start))
            ++end;
        runs << QStringLiteral("Com%1-%2 %3%4-%5")
                    .arg(start)
                    .arg(end)
                    .arg(family(start), number(start), number(end));
        start = end + 1;
    }
    return runs.join(QStringLiteral(", "));
}

QString ComPorts::entryText(int n)
{
    return QStringLiteral("Com%1").arg(n);
}

int ComPorts::numberFromEntry(const QString &text)
{
    if (!text.startsWith(QLatin1String("Com")))
        return 0;
    bool ok = false;
    const int n = text.mid(3).toInt(&ok);
    // Text that is no number gives 0, which isValid() rejects.
    return ok ? n : 0;
}

int ComPorts::numberFromName(const QString &name)
{
    if (!name.startsWith(QLatin1String("com"), Qt::CaseInsensitive))
        return 0;
    const int n = numberFromEntry(QStringLiteral("Com") + name.mid(3));
    // The round trip through entryText() rejects texts whose number is right but spelled
    // differently, e.g. "com05" reads as 5, but "Com5" differs, so 0.
    return isValid(n) && entryText(n).compare(name, Qt::CaseInsensitive) == 0 ? n : 0;
}

// Anything a broker hands over, as a request envelope, an answer, a byte text, a topic name and
// a bridge's loads: no crash, and whatever is taken keeps the contract's rules and reads back
// the same once written out again.
#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "boardcontract.h"

// The rules abort rather than assert, so a broken rule still ends the run as a crash in builds
// where assert is compiled out.
#define CHECK(condition) \
    do { \
        if (!(condition)) \
            std::abort(); \
    } while (0)

using namespace BoardContract;

namespace {

void envelope(const QByteArray &payload)
{
    QString error, transaction, answerTo;
    // Whether or not the envelope is accepted, the transaction and answer topic it hands back must
    // both be set or both empty.
    const auto e = parseEnvelope(payload, &error, &transaction, &answerTo);
    // Where a refusal would go is either sound or not given at all.
    CHECK(transaction.isEmpty() == answerTo.isEmpty());
    if (!answerTo.isEmpty())
        CHECK(isAnswerTopic(answerTo) && transaction.size() <= maxTransaction);
    // A refusal must always say why.
    if (!e) {
        CHECK(!error.isEmpty());
        return;
    }
    CHECK(e->transaction == transaction && e->answerTo == answerTo && !transaction.isEmpty());
    // A kept transaction holds only printable ASCII, 0x20 through 0x7e.
    for (const QChar c : e->transaction)
        CHECK(c.unicode() >= 0x20 && c.unicode() < 0x7f);
    // A probe is exactly an envelope without a command.
    CHECK(e->probe == e->command.isEmpty());
    CHECK(e->replyWithinMs >= 0 && e->replyWithinMs <= maxReplyWithinMs);
    CHECK(!e->expires || *e->expires >= 0);
    QString error2, transaction2, answerTo2;
    // Written out by envelopeJson and parsed again, every field must come back equal.
    const auto again = parseEnvelope(envelopeJson(*e), &error2, &transaction2, &answerTo2);
    CHECK(again && again->transaction == e->transaction && again->answerTo == e->answerTo
          && again->command == e->command && again->probe == e->probe
          && again->replyWithinMs == e->replyWithinMs && again->expires == e->expires);
}

void answer(const QByteArray &json)
{
    const auto a = parseAnswer(json);
    if (!a)
        return;
    CHECK(a->transaction.size() <= maxTransaction && a->reason.size() <= 300);
    // An accepted answer tells at least one thing: written, a probe, or a failure.
    CHECK(a->written || a->probe || a->failure != Failure::None);
    // A reply only comes where one was asked for.
    CHECK(!a->reply || a->replyAsked);
    const auto again = parseAnswer(answerJson(*a));
    CHECK(again && again->transaction == a->transaction && again->written == a->written
          && again->probe == a->probe && again->failure == a->failure
          && again->replyAsked == a->replyAsked && again->reply == a->reply);
}

void text(const QByteArray &bytes)
{
    const auto parsed = parseBytesText(bytes);
    // An accepted byte text is never empty and reads back the same once written out.
    if (parsed)
        CHECK(!parsed->isEmpty() && parseBytesText(bytesText(*parsed)) == parsed);
}

void topicName(const QByteArray &bytes)
{
    const QString name = QString::fromUtf8(bytes);
    const auto t = parseTopic(name);
    // An accepted name must be the very one topic() builds from its parts, so no two spellings
    // parse alike.
    if (t)
        CHECK(isValidId(t->id) && topic(t->id, t->leaf, t->channel) == name);
}

void loads(const QByteArray &json)
{
    const auto l = parseLoads(json);
    if (!l)
        return;
    CHECK(l->covers.size() <= maxCovers && l->deadTimeMs >= 0);
    for (const Loads::Cover &c : l->covers)
        CHECK(c.up != c.down && c.up >= 0 && c.down >= 0 && c.travelSeconds >= 0);
    CHECK(parseLoads(loadsJson(*l)) == l);
}

} // namespace

// Each input goes through all five parsers in turn; a return of 0 keeps it as ordinary input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    envelope(input);
    answer(input);
    text(input);
    topicName(input);
    loads(input);
    return 0;
}

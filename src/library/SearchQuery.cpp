/*
 * Turns typed text into terms in three passes: split into trimmed words, find where a phrase
 * opened at each word would close, then walk forward emitting words or joined phrases. The walk
 * stops once MaxTerms distinct terms are held.
 */
#include "SearchQuery.h"

#include "util/Blanks.h"

#include <QSet>

#include <vector>

namespace {
// The result is a view into the caller's text, so copy it before that text goes. Quotes inside
// stay; text of nothing but quotes comes out empty.
QStringView trimQuotes(QStringView text) {
    qsizetype begin = 0, end = text.size();
    while (begin < end && text[begin] == QLatin1Char('"'))
        ++begin;
    while (end > begin && text[end - 1] == QLatin1Char('"'))
        --end;
    return text.sliced(begin, end - begin);
}
} // namespace

QStringList SearchQuery::parse(const QString& text) {
    std::vector<QString> words;
    for (QStringView piece : QStringView(text).split(QLatin1Char(' '))) {
        QString word = trimBlanks(piece.toString());
        if (!word.isEmpty())
            words.push_back(std::move(word));
    }
    // For every word, the first later word that ends with a quote: it closes a phrase opened
    // there. Found from the back, so the whole parse stays linear.
    std::vector<qsizetype> closing(words.size(), -1);
    // The last word keeps -1, having no later word. For the words "a, b, c" the entries are 2, 2,
    // -1.
    for (qsizetype i = qsizetype(words.size()) - 2; i >= 0; --i) {
        const auto next = std::size_t(i + 1);
        closing[std::size_t(i)] =
            words[next].endsWith(QLatin1Char('"')) ? qsizetype(next) : closing[next];
    }

    QStringList terms;
    QSet<QString> seen;
    // Case-folded forms decide what is a repeat, but the first spelling is kept.
    const auto add = [&](QString term) {
        if (seen.contains(term.toCaseFolded()))
            return;
        seen.insert(term.toCaseFolded());
        terms.append(std::move(term));
    };
    for (qsizetype i = 0; i < qsizetype(words.size()) && terms.size() < MaxTerms; ++i) {
        const QString& word = words[std::size_t(i)];
        if (!word.startsWith(QLatin1Char('"'))) {
            add(word);
            continue;
        }
        const qsizetype close = closing[std::size_t(i)];
        if (close < 0) {
            add(trimQuotes(word).toString());
            continue;
        }
        QString phrase = word;
        for (qsizetype j = i + 1; j <= close; ++j)
            phrase += QLatin1Char(' ') + words[std::size_t(j)];
        add(trimQuotes(phrase).toString());
        // The loop's own increment then moves past the closing word.
        i = close;
    }
    return terms;
}

#pragma once

#include <QStringList>

// The guests' search text and the owner's favourite keywords as search terms. Words are
// separated by spaces; a word that starts with a double quote opens a phrase that runs to the
// next word ending in one. Parsing is linear in the text's length. Repeated terms (ignoring
// letter case) count once, and only the first MaxTerms distinct terms are kept: the rest of
// the text is ignored, so no text can make a search slow.
class SearchQuery {
public:
    static constexpr qsizetype MaxTerms = 32;

    static QStringList parse(const QString& text);
};

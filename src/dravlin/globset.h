#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringView>

#include <utility>
#include <vector>

/**
 * A set of exclude-list globs ("*" and "?" not across "/", "[…]" classes, "\" taking the next character
 * literally) that tells whether any of them matches a whole text. Each glob is filed under a literal piece it
 * needs (its whole text, its start, its end or a piece inside), so a text is only compared with the few globs
 * that may match it; one comparison costs at most the length of a path part times the length of the glob.
 * Filling is not thread-safe; matches() may run on any number of threads once the set is filled.
 */
class GlobSet
{
public:
    /** With @p caseInsensitive, globs and texts are compared in their case-folded forms. */
    explicit GlobSet(bool caseInsensitive = false);

    /** Adds @p glob; false, with the reason in @p problem, when it cannot be used. */
    bool add(const QString &glob, QString *problem = nullptr);

    /** True when a glob of the set matches the whole of @p text. */
    bool matches(const QString &text) const;

private:
    struct CharClass
    {
        bool negated = false;
        std::vector<std::pair<char32_t, char32_t>> ranges;
        bool contains(char32_t c) const;
    };

    struct Token
    {
        enum Kind : quint8 { Literal, Any, Star, Class };
        Kind kind;
        char32_t ch; // Literal: the character; Class: index into _classes
    };

    /** The glob's parts between literal "/", each a token list with runs of "*" made one. */
    using Glob = std::vector<std::vector<Token>>;

    enum Anchor : quint8 { Start, End, Inside };

    bool parse(const QString &glob, Glob *parsed, QString *literal, QString *problem);
    void file(int index, const Glob &glob);
    bool matchGlob(const Glob &glob, QStringView text) const;
    bool matchPart(const std::vector<Token> &tokens, QStringView text) const;
    bool matchFiled(Anchor anchor, QStringView piece, QStringView text) const;
    static quint64 key(Anchor anchor, QStringView piece);

    bool _caseInsensitive;
    std::vector<Glob> _globs;
    std::vector<CharClass> _classes;
    QSet<QString> _literals; // globs without any wildcard, as the text they match
    QHash<quint64, std::vector<int>> _filed; // anchor and needed piece -> indexes into _globs
    std::vector<int> _unfiled; // globs without any literal character
    quint32 _pieceLengths[3] = { 0, 0, 0 }; // per anchor, bit n: some piece of n characters is filed
};

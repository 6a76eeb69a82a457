/*
 * Parses exclude globs into token lists and finds, for a text, the few that could match it. add()
 * splits a glob at "/" and files it under a literal piece that a matching text must contain; a
 * glob without wildcards goes into a plain set of strings instead. matches() looks up the text's
 * own pieces in that index and runs the full comparison on the candidates alone. The index
 * therefore only narrows the choice, and matchGlob() decides. Both sides must be folded alike and
 * cut into pieces by the same rules, or a matching glob would not be found.
 */
#include "globset.h"

#include <QStringList>
#include <QVector>

namespace {

// Longest literal piece a glob is filed under, in UTF-16 units.
constexpr int maxPiece = 8;

// Sets length to the UTF-16 units used, 2 for a surrogate pair and otherwise 1, so "?" takes a
// whole character outside the basic plane. An unpaired surrogate is returned as it stands.
char32_t codePointAt(QStringView text, int i, int *length)
{
    const QChar c = text.at(i);
    if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
        *length = 2;
        return QChar::surrogateToUcs4(c, text.at(i + 1));
    }
    *length = 1;
    return c.unicode();
}

} // namespace

// Ranges include both ends. For "[!a-c]" and "b" the range is found, and negation turns that into
// false.
bool GlobSet::CharClass::contains(char32_t c) const
{
    bool found = false;
    for (const auto &range : ranges) {
        if (c >= range.first && c <= range.second) {
            found = true;
            break;
        }
    }
    return found != negated;
}

GlobSet::GlobSet(bool caseInsensitive)
    : _caseInsensitive(caseInsensitive)
{
}

bool GlobSet::add(const QString &source, QString *problem)
{
    // Folding comes before parsing, so class ranges are folded too: "[A-C]*" is read as "[a-c]*".
    const QVector<uint> glob = (_caseInsensitive ? source.toCaseFolded() : source).toUcs4();
    const int size = glob.size();
    Glob parsed(1);
    std::vector<CharClass> classes;
    // The literal runs between wildcards: the first is the glob's start, the last its end.
    QStringList runs{ QString() };

    auto literal = [&](char32_t c) {
        if (c == U'/')
            parsed.emplace_back();
        else
            parsed.back().push_back({ Token::Literal, c });
        const char32_t one[] = { c };
        runs.last() += QString::fromUcs4(one, 1);
    };
    bool hasWildcard = false;
    auto wildcard = [&](Token token) {
        hasWildcard = true;
        // The first wildcard starts a new run even when nothing precedes it, so the first run
        // stays the glob's start: "*.tmp" gives "" and ".tmp". Further wildcards in a row share
        // one empty run.
        if (runs.size() == 1 || !runs.last().isEmpty())
            runs.append(QString());
        if (token.kind == Token::Star && !parsed.back().empty() && parsed.back().back().kind == Token::Star)
            return;
        parsed.back().push_back(token);
    };

    for (int i = 0; i < size; ++i) {
        const char32_t c = glob.at(i);
        if (c == U'*') {
            wildcard({ Token::Star, 0 });
        } else if (c == U'?') {
            wildcard({ Token::Any, 0 });
        } else if (c == U'\\' && i + 1 < size) {
            literal(glob.at(++i));
        } else if (c == U'[') {
            int end = i + 1;
            if (end < size && (glob.at(end) == U'!' || glob.at(end) == U'^'))
                ++end;
            // A "]" directly after the opening or the negation sign is a member of the class, not
            // its end.
            if (end < size && glob.at(end) == U']')
                ++end;
            while (end < size && glob.at(end) != U']')
                ++end;
            if (end >= size) { // no closing bracket: a literal "["
                literal(c);
                continue;
            }
            CharClass charClass;
            int k = i + 1;
            if (glob.at(k) == U'!' || glob.at(k) == U'^') {
                charClass.negated = true;
                ++k;
            }
            while (k < end) {
                const char32_t first = glob.at(k);
                // A "-" forms a range only with a character after it inside the brackets; in
                // "[a-]" both "a" and "-" are single members.
                if (k + 2 < end && glob.at(k + 1) == U'-') {
                    const char32_t last = glob.at(k + 2);
                    if (last < first) {
                        if (problem)
                            *problem = QStringLiteral("a range runs backwards");
                        return false;
                    }
                    charClass.ranges.emplace_back(first, last);
                    k += 3;
                } else {
                    charClass.ranges.emplace_back(first, first);
                    ++k;
                }
            }
            // The index counts the classes still held locally, which are appended in this order
            // once parsing succeeds. A rejected glob thus leaves the set unchanged.
            wildcard({ Token::Class, char32_t(_classes.size() + classes.size()) });
            classes.push_back(std::move(charClass));
            i = end;
        } else {
            literal(c);
        }
    }

    if (!hasWildcard) {
        // Escapes are already resolved: "a\*b" is stored as the text "a*b".
        _literals.insert(runs.first());
        return true;
    }
    _classes.insert(_classes.end(), classes.begin(), classes.end());
    const int index = int(_globs.size());
    _globs.push_back(std::move(parsed));

    // Filed under the longest piece it needs: its start, its end, or else a piece inside.
    const QString &start = runs.first();
    const QString &end = runs.last();
    QString inside;
    for (int r = 1; r < runs.size() - 1; ++r) {
        if (runs.at(r).size() > inside.size())
            inside = runs.at(r);
    }
    const int startLength = qMin(maxPiece, start.size());
    const int endLength = qMin(maxPiece, end.size());
    const int insideLength = qMin(maxPiece, inside.size());
    Anchor anchor = Start;
    QStringView piece;
    // Ties go to the start, then the end, since each needs one lookup per length while an inside
    // piece is tried at every offset. "~$*.doc?" has start length 2, end length 0 and inside
    // length 4, so it is filed under ".doc".
    if (startLength > 0 && startLength >= endLength && startLength >= insideLength) {
        piece = QStringView(start).left(startLength);
    } else if (endLength > 0 && endLength >= insideLength) {
        anchor = End;
        piece = QStringView(end).right(endLength);
    } else if (insideLength > 0) {
        anchor = Inside;
        piece = QStringView(inside).left(insideLength);
    } else {
        // Globs such as "*" or "[0-9]*" have no literal to file under and are compared with each
        // text that reaches them.
        _unfiled.push_back(index);
        return true;
    }
    _filed[key(anchor, piece)].push_back(index);
    // Records the length so that matches() can skip lengths for which this anchor has no piece.
    _pieceLengths[anchor] |= 1u << piece.size();
    return true;
}

bool GlobSet::matches(const QString &original) const
{
    const QString text = _caseInsensitive ? original.toCaseFolded() : original;
    if (_literals.contains(text))
        return true;

    const QStringView view(text);
    const int size = view.size();
    for (int length = 1; length <= maxPiece && length <= size; ++length) {
        const quint32 bit = 1u << length;
        if ((_pieceLengths[Start] & bit) && matchFiled(Start, view.left(length), view))
            return true;
        if ((_pieceLengths[End] & bit) && matchFiled(End, view.right(length), view))
            return true;
        if (_pieceLengths[Inside] & bit) {
            // A text of 20 units and a piece length of 4 give 17 offsets to look up.
            for (int i = 0; i + length <= size; ++i) {
                if (matchFiled(Inside, view.mid(i, length), view))
                    return true;
            }
        }
    }
    for (int index : _unfiled) {
        if (matchGlob(_globs[size_t(index)], view))
            return true;
    }
    return false;
}

// The anchor sits from bit 40, the length from bit 32 and the hash below. Pieces with equal hashes
// may share an entry; that costs an extra comparison but cannot produce a false match.
quint64 GlobSet::key(Anchor anchor, QStringView piece)
{
    return (quint64(anchor) << 40) | (quint64(piece.size()) << 32) | qHash(piece);
}

bool GlobSet::matchFiled(Anchor anchor, QStringView piece, QStringView text) const
{
    const auto it = _filed.constFind(key(anchor, piece));
    if (it == _filed.constEnd())
        return false;
    for (int index : it.value()) {
        if (matchGlob(_globs[size_t(index)], text))
            return true;
    }
    return false;
}

bool GlobSet::matchGlob(const Glob &glob, QStringView text) const
{
    // Only a literal "/" matches a "/": the glob's parts and the text's parts pair up one by one.
    int from = 0;
    for (size_t part = 0; part < glob.size(); ++part) {
        const bool last = part + 1 == glob.size();
        const int slash = int(text.indexOf(QLatin1Char('/'), from));
        if (last != (slash < 0))
            return false;
        const int to = last ? text.size() : slash;
        if (!matchPart(glob[part], text.mid(from, to - from)))
            return false;
        from = to + 1;
    }
    return true;
}

// For "*ab" against "aab", the star first takes nothing, "a" fits and "b" fails on the second "a";
// the star then takes one character and "ab" fits the rest.
bool GlobSet::matchPart(const std::vector<Token> &tokens, QStringView text) const
{
    // Left to right; on a mismatch the last "*" takes one more character. An earlier "*" never needs to:
    // whatever it could take, the later one can take as well.
    size_t t = 0;
    int i = 0;
    size_t afterStar = 0;
    int starFrom = -1;
    while (i < text.size()) {
        if (t < tokens.size() && tokens[t].kind == Token::Star) {
            afterStar = ++t;
            starFrom = i;
            continue;
        }
        int length = 0;
        const char32_t c = codePointAt(text, i, &length);
        // Tokens used up with text left over count as a mismatch, so an earlier star can still
        // take more.
        if (t < tokens.size()) {
            const Token &token = tokens[t];
            const bool accepted = token.kind == Token::Any || (token.kind == Token::Literal && token.ch == c)
                || (token.kind == Token::Class && _classes[token.ch].contains(c));
            if (accepted) {
                ++t;
                i += length;
                continue;
            }
        }
        if (starFrom < 0)
            return false;
        // Steps over a whole code point, so a retry does not begin in the middle of a surrogate
        // pair.
        codePointAt(text, starFrom, &length);
        starFrom += length;
        i = starFrom;
        t = afterStar;
    }
    // A star left at the end matches nothing, which lets "a*" match "a"; other remaining tokens
    // need a character and make the match fail.
    while (t < tokens.size() && tokens[t].kind == Token::Star)
        ++t;
    return t == tokens.size();
}

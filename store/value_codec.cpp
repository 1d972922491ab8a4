// SPDX-License-Identifier: MIT
// The value codec: the right-hand side of a value line in the INI form QSettings writes, on every
// platform (the tests and the Linux file share it).
#include "settings_store.h"

namespace tervalo {

namespace store {

namespace {

bool isHexDigit(char ch)
{
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

int hexValue(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    return (ch | 0x20) - 'a' + 10;
}

// The character a one-letter escape stands for, 0 for none.
char simpleEscape(char code)
{
    switch (code) {
    case 'a':
        return '\a';
    case 'b':
        return '\b';
    case 'f':
        return '\f';
    case 'n':
        return '\n';
    case 'r':
        return '\r';
    case 't':
        return '\t';
    case 'v':
        return '\v';
    case '"':
    case '?':
    case '\'':
    case '\\':
        return code;
    default:
        return 0;
    }
}

bool isBlank(char ch)
{
    return ch == ' ' || ch == '\t';
}

} // namespace

std::optional<QString> decodeValue(const QByteArray &raw)
{
    // QSettings' own reading, except that a comma outside quotes is text like any other: a value
    // typed by hand as 19200,N,8,1 is one text, not a list.
    QString text;
    QByteArray plain; // UTF-8 not yet added to `text`
    auto flush = [&] {
        text += QString::fromUtf8(plain);
        plain.clear();
    };
    qsizetype chopLimit = 0; // blanks at the end are cut back to here at most
    bool quoted = false;
    bool wasQuoted = false; // a value with quotes anywhere keeps its blanks
    qsizetype i = 0;
    const auto skipBlanks = [&] {
        while (i < raw.size() && isBlank(raw[i]))
            ++i;
    };
    skipBlanks();
    while (i < raw.size()) {
        const char ch = raw[i++];
        if (ch == '"') {
            flush();
            wasQuoted = true;
            quoted = !quoted;
            if (!quoted)
                skipBlanks();
            chopLimit = text.size();
        } else if (ch == ';' && !quoted) {
            break; // the rest of the line is a comment
        } else if (ch == '\\') {
            flush();
            if (i >= raw.size())
                break;
            const char code = raw[i++];
            if (const char plainCode = simpleEscape(code)) {
                text += QLatin1Char(plainCode);
            } else if (code == 'x' && i < raw.size() && isHexDigit(raw[i])) {
                char16_t value = 0;
                while (i < raw.size() && isHexDigit(raw[i]))
                    value = char16_t((value << 4) + hexValue(raw[i++]));
                text += QChar(value);
            } else if (code >= '0' && code <= '7') {
                char16_t value = char16_t(code - '0');
                while (i < raw.size() && raw[i] >= '0' && raw[i] <= '7')
                    value = char16_t((value << 3) + (raw[i++] - '0'));
                text += QChar(value);
            } else if ((code == '\n' || code == '\r') && i < raw.size() &&
                       (raw[i] == '\n' || raw[i] == '\r') && raw[i] != code) {
                ++i; // a line continued: the escaped line ending (either pair) stands for nothing
            }
            // Any other escape drops the character, as QSettings does.
            chopLimit = text.size();
        } else {
            plain += ch;
        }
    }
    flush();
    // Blanks are characters here, never the low byte of one: U+4E09 ends in 0x09, a tab's code.
    while (!wasQuoted && text.size() > chopLimit &&
           (text.back() == QLatin1Char(' ') || text.back() == QLatin1Char('\t')))
        text.chop(1);
    if (text.isNull())
        text = QLatin1String(""); // a key written with no value is there, and holds the empty text

    // The forms QSettings gives to values that are not plain text.
    if (text.startsWith(QLatin1String("@@")))
        return text.mid(1);
    if (text.startsWith(QLatin1Char('@')) && text.endsWith(QLatin1Char(')'))) {
        for (const char *prefix : {"@ByteArray(", "@String("}) {
            if (text.startsWith(QLatin1String(prefix)))
                return text.mid(qsizetype(std::strlen(prefix)),
                                text.size() - qsizetype(std::strlen(prefix)) - 1);
        }
        for (const char *prefix :
             {"@Invalid(", "@Variant(", "@DateTime(", "@Rect(", "@Size(", "@Point("}) {
            if (text.startsWith(QLatin1String(prefix)))
                return std::nullopt;
        }
    }
    return text;
}

QByteArray encodeValue(const QString &value)
{
    const QString text = value.startsWith(QLatin1Char('@')) ? QLatin1Char('@') + value : value;
    QByteArray result;
    bool needsQuotes = false;
    bool escapeNextIfDigit = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t ch = text.at(i).unicode();
        if (ch == ';' || ch == ',' || ch == '=')
            needsQuotes = true;
        if (ch >= 0x80) {
            qsizetype end = i + 1;
            while (end < text.size() && text.at(end).unicode() >= 0x80)
                ++end;
            result += text.mid(i, end - i).toUtf8();
            i = end - 1;
            escapeNextIfDigit = false;
            continue;
        }
        const char c = char(ch);
        if (escapeNextIfDigit && isHexDigit(c)) {
            result += "\\x" + QByteArray::number(int(ch), 16);
            continue;
        }
        escapeNextIfDigit = false;
        switch (c) {
        case '\0':
            result += "\\0";
            escapeNextIfDigit = true;
            break;
        case '\a':
            result += "\\a";
            break;
        case '\b':
            result += "\\b";
            break;
        case '\f':
            result += "\\f";
            break;
        case '\n':
            result += "\\n";
            break;
        case '\r':
            result += "\\r";
            break;
        case '\t':
            result += "\\t";
            break;
        case '\v':
            result += "\\v";
            break;
        case '"':
        case '\\':
            result += '\\';
            result += c;
            break;
        default:
            if (ch <= 0x1f || ch == 0x7f) {
                result += "\\x" + QByteArray::number(int(ch), 16);
                escapeNextIfDigit = true;
            } else {
                result += c;
            }
        }
    }
    if (needsQuotes || result.startsWith(' ') || result.endsWith(' '))
        result = '"' + result + '"';
    return result;
}

} // namespace store

} // namespace tervalo

// SPDX-License-Identifier: MIT
#include "command_line.h"

#include <cstdio>

namespace tervalo::cmdline {

namespace {

// Reads command lines alongside QCommandLineParser: finds the option a word spells, names the
// first fault, converts values and prints text. optionWords and parserFault both recognize options
// through spelledOption and both step over the value of an option that takes one, so they agree on
// which words are options. givenInOrder needs a parser that has already parsed, and answer turns a
// usage error, help or version into an exit code.
const QCommandLineOption *named(const QString &name, const QList<QCommandLineOption> &known)
{
    for (const QCommandLineOption &option : known) {
        if (option.names().contains(name))
            return &option;
    }
    return nullptr;
}

} // namespace

// Returns a pointer into `known`, so that list must outlive its use. "--port" and "--port=3" both
// find the option named port.
const QCommandLineOption *spelledOption(const QString &word, const QList<QCommandLineOption> &known)
{
    QString name;
    if (word.startsWith(QLatin1String("--")))
        name = word.mid(2).section(QLatin1Char('='), 0, 0);
    else if (word.size() == 2 && word[0] == QLatin1Char('-'))
        name = word.mid(1);
    // One dash for one letter, two for a word: "-quiet", "--q" and "-qh" name nothing.
    if (name.isEmpty() || (name.size() == 1) != (word.size() == 2))
        return nullptr;
    return named(name, known);
}

// Gives the words as typed, with any "=value" still on them, and stops at "--". In "--port -q 3
// on" the "-q" is the value of --port and is left out.
QStringList optionWords(const QStringList &args, const QList<QCommandLineOption> &known)
{
    QStringList words;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        if (arg == QLatin1String("--"))
            break;
        if (!arg.startsWith(QLatin1Char('-')) || arg == QLatin1String("-"))
            continue;
        words << arg;
        const QCommandLineOption *option = spelledOption(arg, known);
        if (option && !option->valueName().isEmpty() && !arg.contains(QLatin1Char('=')))
            ++i; // its value, whatever it looks like
    }
    return words;
}

// Goes from left to right and returns the first fault. A "--" ends the check when words are taken,
// and is itself a stray word when they are refused.
std::optional<ParserFault> parserFault(const QStringList &args,
                                       const QList<QCommandLineOption> &known, Words words)
{
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        const bool word = !arg.startsWith(QLatin1Char('-')) || arg == QLatin1String("-") ||
                          arg == QLatin1String("--");
        if (word && words == Words::Refused)
            return ParserFault{ParserFault::Kind::Stray, arg};
        if (arg == QLatin1String("--"))
            return std::nullopt;
        if (word)
            continue;
        const QCommandLineOption *option = spelledOption(arg, known);
        const qsizetype equals = arg.indexOf(QLatin1Char('='));
        if (!option)
            return ParserFault{ParserFault::Kind::UnknownOption, arg};
        if (option->valueName().isEmpty()) {
            if (equals > 0)
                return ParserFault{ParserFault::Kind::UnexpectedValue, arg.left(equals)};
        } else if (equals < 0) {
            if (i + 1 >= args.size())
                return ParserFault{ParserFault::Kind::MissingValue, arg};
            ++i; // its value, whatever it looks like
        }
    }
    return std::nullopt;
}

// The length is checked before the conversion: with limits such as 3 or 5 digits toInt() cannot
// overflow. Signs and spaces are refused, and leading zeros count as digits, so as a port "007" is
// 7 and "0007" is nothing.
std::optional<int> wholeNumber(const QString &text, int lowest, int highest, int digits)
{
    if (text.isEmpty() || text.size() > digits)
        return std::nullopt;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    }
    const int value = text.toInt();
    if (value < lowest || value > highest)
        return std::nullopt;
    return value;
}

std::optional<int> portNumber(const QString &text)
{
    return wholeNumber(text, 1, 255, 3);
}

std::optional<std::uint8_t> optionByte(const QString &text)
{
    const bool hex = text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive);
    const QString digits = hex ? text.mid(2) : text;
    if (digits.isEmpty() || digits.size() > 8)
        return std::nullopt;
    for (const QChar c : digits) {
        const bool decimal = c >= QLatin1Char('0') && c <= QLatin1Char('9');
        const bool letter = (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
                            (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
        // Letters count as digits after 0x alone: "0xff" gives 255, while "ff" is refused.
        if (!decimal && !(hex && letter))
            return std::nullopt;
    }
    const int value = digits.toInt(nullptr, hex ? 16 : 10);
    if (value > 255)
        return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

std::vector<Given> givenInOrder(const QCommandLineParser &parser,
                                const QList<QCommandLineOption> &options)
{
    std::vector<Given> given;
    std::vector<qsizetype> taken(options.size(), 0); // values of each option used so far
    for (const QString &name : parser.optionNames()) {
        for (qsizetype i = 0; i < options.size(); ++i) {
            if (!options[i].names().contains(name))
                continue;
            QString value;
            if (!options[i].valueName().isEmpty()) {
                const QStringList values = parser.values(options[i]);
                // optionNames() repeats an option given twice, while values() returns all its
                // values each time, so the count picks the next one. For "--port 3 --port 4" index
                // 0 gives "3" and then index 1 gives "4".
                value = values.value(taken[i]++);
            }
            // The last name is the long one for an option declared as q and quiet, so callers
            // compare with "quiet" even when "-q" was typed.
            given.push_back({options[i].names().constLast(), value});
            break;
        }
    }
    return given;
}

void print(std::FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stream);
    // Flushing each time keeps standard output and standard error in the order written when both
    // go to the same place.
    std::fflush(stream);
}

// Returns the exit code when the program is done, or nothing when it should go on. A usage error
// comes before help and version.
std::optional<int> answer(const char *program, const char *help, const char *version,
                          const Answer &asked)
{
    if (asked.usageError) {
        print(stderr, QStringLiteral("%1: %2\nTry '%1 --help' for more information.\n")
                          .arg(QLatin1String(program), *asked.usageError));
        return 2;
    }
    if (asked.help) {
        print(stdout, QString::fromUtf8(help));
        return 0;
    }
    if (asked.version) {
        print(stdout,
              QStringLiteral("%1 %2\n").arg(QLatin1String(program), QLatin1String(version)));
        return 0;
    }
    return std::nullopt;
}

} // namespace tervalo::cmdline

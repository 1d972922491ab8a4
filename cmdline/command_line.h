// SPDX-License-Identifier: MIT
#pragma once
// What tervalo-switch and tervalo-mqtt do alike with a command line: read it with Qt's parser,
// say what the parser refused in the programs' own words, and answer a usage error, --help or
// --version before anything is opened.

#include <QCommandLineParser>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

namespace tervalo::cmdline {

// What the parser refused, the argument as the user wrote it.
struct ParserFault
{
    enum class Kind
    {
        UnknownOption,
        MissingValue,
        UnexpectedValue,
        Stray, // a word where no word is taken
    };
    Kind kind = Kind::UnknownOption;
    // '--force=yes' or '-qx' for an unknown option, the word for a stray one, '--port' for
    // the others.
    QString argument;
};

// The option of `known` that `word` names as Tervalo spells options: "-x" for a one-letter
// name, "--name" or "--name=VALUE" for a longer one. Qt's parser takes more ("--q", "-quiet",
// "-qh"); a slip of the kind must not be read as something else.
const QCommandLineOption *spelledOption(const QString &word,
                                        const QList<QCommandLineOption> &known);

// The words of `args` (without the program name) that are options, as written: those before a
// "--" that start with '-' and are not an option's value.
QStringList optionWords(const QStringList &args, const QList<QCommandLineOption> &known);

// Whether words that are no options (and "--") may stand among the options.
enum class Words
{
    Taken,
    Refused
};

// The first thing in `args` (without the program name) that the options `known` cannot take:
// an unknown or misspelt option, a value for an option that takes none, an option without its
// value, or a word where `words` refuses one. Checked before Qt's parser reads `args`, which
// takes more than this and does not say where.
std::optional<ParserFault> parserFault(const QStringList &args,
                                       const QList<QCommandLineOption> &known, Words words);

// A plain whole number of at most `digits` digits from `lowest` to `highest`: no sign, no
// blank, no other base, so that a typing slip cannot pick another port or another wait.
std::optional<int> wholeNumber(const QString &text, int lowest, int highest, int digits);

// A port number as --port takes it in every program: 1 to 255 in at most three digits, so that
// "05" is port 5 (the same board) and "0101" is no port at all, never a second name for 101.
std::optional<int> portNumber(const QString &text);

// One byte as an option gives it: decimal digits, or 0x and hexadecimal digits, from 0 to 255.
// Nothing else is read as a byte: a slip must not send another one.
std::optional<std::uint8_t> optionByte(const QString &text);

// One option found, by its first name, with its value, in the order of the command line.
struct Given
{
    QString name;
    QString value;
};
std::vector<Given> givenInOrder(const QCommandLineParser &parser,
                                const QList<QCommandLineOption> &options);

// Writes `text` as it is, at once.
void print(std::FILE *stream, const QString &text);

// Prints the usage error, the help or the version the command line asks for; the exit status
// then, or nothing when the program goes on.
struct Answer
{
    std::optional<QString> usageError;
    bool help = false;
    bool version = false;
};
std::optional<int> answer(const char *program, const char *help, const char *version,
                          const Answer &asked);

} // namespace tervalo::cmdline

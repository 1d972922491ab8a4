// SPDX-License-Identifier: MIT
// The endpoint's request and reply lines: any bytes are read without harm; a request that is
// accepted is a relay 0 to 8 whose middle byte is its number, a timed one lasts 50 ms to 24 h,
// and writing it back reads as the same request; every answer the holder can give is one line
// the requester reads back.
#include "fuzz_require.h"
#include "line_protocol.h"

#include <cstdint>

using namespace tervalo;
using namespace tervalo::endpoint;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArrayView input(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto parsed = parseRequest(input);
    if (const auto *error = std::get_if<RuntimeError>(&parsed)) {
        require(error->number == errc::InvalidArgument, "a refusal other than 5");
        const QByteArray answer = formatAnswer(*error);
        require(answer.size() <= kMaxLineLength && answer.count('\n') == 1 && answer.endsWith('\n'),
                "a refusal that is not one line");
        const auto reply = parseReply(answer);
        require(std::holds_alternative<Answer>(reply) && std::get<Answer>(reply).result &&
                    std::get<Answer>(reply).result->number == errc::InvalidArgument,
                "a refusal the requester cannot read");
    } else {
        require(size < std::size_t(kMaxLineLength), "an overlong request accepted");
        const Request &request = std::get<Request>(parsed);
        if (const auto *line = std::get_if<SwitchLine>(&request)) {
            require(line->relay <= 8, "a relay beyond 8");
            require(line->bytes[1] == line->relay, "a middle byte that is not the relay");
            const auto again = parseRequest(formatRequest(*line));
            require(std::holds_alternative<Request>(again) &&
                        std::get<SwitchLine>(std::get<Request>(again)) == *line,
                    "a request that does not read back as itself");
            const auto notice = parseReply(formatNotice(*line));
            require(std::holds_alternative<Notice>(notice) &&
                        std::get<Notice>(notice).line == *line,
                    "a notice that does not read back");
        } else if (const auto *timed = std::get_if<LineRequest>(&request)) {
            require(timed->line.relay <= 8 && timed->line.bytes[1] == timed->line.relay,
                    "a timed request of a relay that is none");
            require(!timed->forMs ||
                        (*timed->forMs >= kShortestTimedMs && *timed->forMs <= kLongestTimedMs),
                    "a duration outside 50 ms to 24 h");
            const QByteArray written = formatRequest(*timed);
            require(written.size() <= kMaxLineLength, "a request written longer than a line");
            const auto again = parseRequest(written);
            require(std::holds_alternative<Request>(again) &&
                        std::holds_alternative<LineRequest>(std::get<Request>(again)) &&
                        std::get<LineRequest>(std::get<Request>(again)) == *timed,
                    "a timed request that does not read back as itself");
        }
    }
    // A rules line made of any bytes is one line a requester reads.
    const QByteArray rules = formatRules(input.toByteArray(), input.toByteArray());
    require(rules.count('\n') == 1 && rules.endsWith('\n') &&
                std::holds_alternative<RulesNotice>(parseReply(rules)),
            "a rules line the requester cannot read");
    // Whatever a holder might say is read without harm.
    (void)parseReply(input);
    return 0;
}

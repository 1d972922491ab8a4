// SPDX-License-Identifier: MIT
// A Modbus board's answer, as any bytes a board or an adapter may send: read without harm, never
// past what came, and an answer taken as Ok is exactly one the request asks for.
#include "board_kind.h"
#include "fuzz_require.h"

#include <algorithm>
#include <cstdint>

using namespace tervalo::board;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    // The first bytes choose the request: its kind, address, relay and echo expectation.
    const std::uint8_t address = std::uint8_t(1 + data[0] % kHighestAddress);
    const std::uint8_t choice = data[1];
    Frame request;
    switch (choice % 3) {
    case 0:
        request = writeCoil(address, std::uint16_t((choice >> 2) % 8), (choice >> 5) & 1);
        break;
    case 1:
        request = switchFrames(Board{Kind::Modbus, address}, 0, (choice >> 2) & 1, {}).front();
        break;
    default:
        request = readCoils(address, 0, 8);
        break;
    }
    const bool expectEcho = (choice >> 7) & 1;
    const std::span<const std::uint8_t> received(data + 2, size - 2);

    const Answer answer = parseAnswer(request, received, expectEcho);
    require(answer.used <= received.size(), "an answer uses no more than came");
    if (answer.status == Answer::Status::Incomplete)
        return 0;
    require(answer.used > 0, "a whole answer used some bytes");
    if (answer.status != Answer::Status::Ok)
        return 0;
    // Ok: the frame before `used` ends with a CRC that holds, from the request's address, with
    // the request's function; a read gives eight coils.
    const auto frame = received.first(answer.used).subspan(answer.echoed ? request.size() : 0);
    require(frame.size() >= 5, "an answer has address, function and CRC");
    const std::uint16_t crc = crc16(frame.first(frame.size() - 2));
    require(frame[frame.size() - 2] == (crc & 0xff) && frame.back() == (crc >> 8), "CRC holds");
    require(frame[0] == request[0] && frame[1] == request[1], "the request's address and function");
    if (request[1] == 0x01)
        require(answer.coils.size() == 8, "eight coils read");
    if (request[1] == 0x05)
        require(std::equal(frame.begin(), frame.end(), request.begin(), request.end()),
                "a write of one coil is answered with its own bytes");
    return 0;
}

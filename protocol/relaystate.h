#pragma once

#include <QJsonObject>
#include <QString>

#include <array>
#include <cstdint>

// The board's answer to the read-state command: one byte, bit 0 for CH1 up to bit 3 for CH4,
// set while the channel's relay is energised. The higher bits carry nothing.
namespace RelayState {

constexpr int channels = 4;

constexpr bool energised(std::uint8_t state, int channel)
{
    return (state >> channel) & 1;
}

// The channels of a state byte as flags, 0 or 1 for CH1..CH4 (what the encoder takes).
constexpr std::array<int, channels> flags(std::uint8_t state)
{
    std::array<int, channels> f {};
    for (int ch = 0; ch < channels; ++ch)
        f[ch] = energised(state, ch);
    return f;
}

// The energised channels in the interface language: "吸合：CH1、CH3", "吸合：无" when none.
QString energisedText(std::uint8_t state);

// {"ch1":"ON","ch2":"OFF",...}, as relay-mqtt publishes the state and relayctl prints it.
QJsonObject channelsJson(std::uint8_t state);

} // namespace RelayState

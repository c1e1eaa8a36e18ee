#include "Telnet.h"

namespace varlo::serial::telnet {

namespace {

// Options the client takes on itself when asked, and lets the server take on.
// The server's echo is refused: it would send our own data back to us.
bool WeDo(uint8_t option) { return option == kBinary || option == kSuppressGoAhead || option == kComPort; }
bool TheyMay(uint8_t option) { return option == kBinary || option == kSuppressGoAhead; }

}  // namespace

void Codec::Send(uint8_t verb, uint8_t option, Bytes& out) { out.insert(out.end(), {IAC, verb, option}); }

void Codec::Start(Bytes& out) {
  for (uint8_t option : {kBinary, kComPort}) {
    if (!options_[option].us && !options_[option].usAsked) {
      options_[option].usAsked = true;
      Send(WILL, option, out);
    }
  }
  if (!options_[kBinary].him && !options_[kBinary].himAsked) {
    options_[kBinary].himAsked = true;
    Send(DO, kBinary, out);
  }
}

// Each side answers a request only when it changes something, and never
// answers an answer, so that two ends cannot loop (RFC 854).
void Codec::Negotiate(uint8_t verb, uint8_t option, Bytes& out) {
  Option& o = options_[option];
  // One side of the option (ours for DO/DONT, the other end's for
  // WILL/WONT): `on` asked for or refused, answered with `yes` or `no`.
  auto side = [&](bool& state, bool& asked, bool on, bool agree, uint8_t yes, uint8_t no) {
    if (on && state) return;  // on already: nothing to answer
    if (asked) {
      asked = false;  // the answer to our own question: taken, not answered
      state = on;
    } else if (on && !state) {
      state = agree;
      Send(agree ? yes : no, option, out);
    } else if (!on && state) {
      state = false;
      Send(no, option, out);
    }
  };
  switch (verb) {
    case DO:
      side(o.us, o.usAsked, true, WeDo(option), WILL, WONT);
      break;
    case DONT:
      side(o.us, o.usAsked, false, false, WILL, WONT);
      break;
    case WILL:
      side(o.him, o.himAsked, true, TheyMay(option), DO, DONT);
      break;
    case WONT:
      side(o.him, o.himAsked, false, false, DO, DONT);
      break;
    default:
      break;
  }
  if (option == kComPort && (verb == DO || verb == DONT))
    comPort_ = options_[kComPort].us ? ComPortState::Accepted : ComPortState::Refused;
}

void Codec::SubNegotiation() {
  if (subOverflow_ || sub_.size() < 2 || sub_[0] != kComPort || sub_[1] < kServerCode) return;
  const uint8_t command = static_cast<uint8_t>(sub_[1] - kServerCode);
  if (command >= answers_.size()) return;
  Bytes value(sub_.begin() + 2, sub_.end());
  switch (command) {
    case kNotifyModemState:
      if (!value.empty()) {
        modemState_ = value[0];
        modemKnown_ = true;
      }
      break;
    case kFlowControlSuspend: suspended_ = true; break;
    case kFlowControlResume: suspended_ = false; break;
    default: break;
  }
  ++answers_[command];
  lastAnswer_[command] = std::move(value);
}

void Codec::AfterIac(uint8_t b, std::deque<uint8_t>& data) {
  state_ = State::Data;
  if (b == IAC) {
    data.push_back(IAC);
  } else if (b >= WILL) {
    verb_ = b;
    state_ = State::Option;
  } else if (b == SB) {
    sub_.clear();
    subOverflow_ = false;
    state_ = State::Sub;
  }
  // Any other command (NOP, data mark, break, go ahead, ...) carries
  // nothing for a serial line and is dropped.
}

void Codec::Decode(const uint8_t* in, size_t count, std::deque<uint8_t>& data, Bytes& out) {
  for (size_t i = 0; i < count; ++i) {
    const uint8_t b = in[i];
    switch (state_) {
      case State::Data:
        if (b == IAC)
          state_ = State::Iac;
        else
          data.push_back(b);
        break;
      case State::Iac:
        AfterIac(b, data);
        break;
      case State::Option:
        Negotiate(verb_, b, out);
        state_ = State::Data;
        break;
      case State::Sub:
        if (b == IAC) {
          state_ = State::SubIac;
        } else if (sub_.size() < kSubMax) {
          sub_.push_back(b);
        } else {
          subOverflow_ = true;
        }
        break;
      case State::SubIac:
        if (b == IAC) {
          if (sub_.size() < kSubMax)
            sub_.push_back(IAC);
          else
            subOverflow_ = true;
          state_ = State::Sub;
        } else if (b == SE) {
          SubNegotiation();
          state_ = State::Data;
        } else {
          // A sub-negotiation cut short by a command: take what came and
          // read the byte as the command it is.
          SubNegotiation();
          AfterIac(b, data);
        }
        break;
    }
  }
}

void Codec::Encode(const uint8_t* in, size_t count, Bytes& out) {
  for (size_t i = 0; i < count; ++i) {
    out.push_back(in[i]);
    if (in[i] == IAC) out.push_back(IAC);
  }
}

void Codec::Command(uint8_t command, const Bytes& value, Bytes& out) {
  out.insert(out.end(), {IAC, SB, kComPort, command});
  Encode(value.data(), value.size(), out);
  out.insert(out.end(), {IAC, SE});
}

}  // namespace varlo::serial::telnet

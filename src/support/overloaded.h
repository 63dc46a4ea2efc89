#pragma once
// One visitor from several lambdas, for std::visit over a variant:
// std::visit(overloaded{[](const A&) {...}, [](const B&) {...}}, value);

namespace tw {

template <class... Ts>
struct overloaded : Ts... {
    using Ts::operator()...;
};

}  // namespace tw

#pragma once

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "machines.h"

namespace hostkernel::testing {

// A suite run once on each machine; skipped where the machine cannot run.
class OnMachine : public ::testing::TestWithParam<MachineKind> {
protected:
    void SetUp() override
    {
        if (auto why = machine().unavailable())
            GTEST_SKIP() << *why;
    }
    const MachineKind &machine() const { return GetParam(); }
};

// A table of cases run on each machine.
template <class Case>
class OnMachineWith : public ::testing::TestWithParam<std::tuple<MachineKind, Case>> {
protected:
    void SetUp() override
    {
        if (auto why = machine().unavailable())
            GTEST_SKIP() << *why;
    }
    const MachineKind &machine() const { return std::get<0>(this->GetParam()); }
    const Case &test_case() const { return std::get<1>(this->GetParam()); }
};

inline auto on_every_machine() { return ::testing::ValuesIn(machines()); }

template <class Container>
auto on_every_machine(const Container &cases)
{
    return ::testing::Combine(::testing::ValuesIn(machines()), ::testing::ValuesIn(cases));
}

// "native_EmptyFile": the machine, then the case's name.
struct MachineCaseName {
    std::string operator()(const ::testing::TestParamInfo<MachineKind> &info) const
    {
        return info.param.name;
    }
    template <class Case>
    std::string operator()(
        const ::testing::TestParamInfo<std::tuple<MachineKind, Case>> &info) const
    {
        return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
    }
};

}  // namespace hostkernel::testing

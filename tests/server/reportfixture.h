#pragma once
// The store the report tests read: a running server with two filled audits of 3 West
// (100 of 150 each) and one of 11 East without a single observation.
#include "server/serverfixture.h"

namespace kivo::test {

class ReportFixture : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        StartServer();
        for (const auto &[session, seed, pca] : {std::tuple{"Ward West", 7, 268}, std::tuple{"Ward West 2", 8, 268},
                                                  std::tuple{"Empty East", 0, 269}}) {
            const auto result = Push(AuditBody(session, std::uint32_t(seed), pca));
            ASSERT_TRUE(result && result->body == "result=1") << session;
        }
    }
};

} // namespace kivo::test

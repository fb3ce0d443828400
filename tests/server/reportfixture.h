#pragma once
// The stores the report tests read: a running server, with audits of chosen figures
// pushed by the test or (ReportFixture) two filled audits of 3 West (100 of 150 each)
// and one of 11 East without a single observation.
#include "server/serverfixture.h"
#include "support/testaudits.h"

namespace kivo::test {

class RunningServerTest : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        StartServer();
    }

    // An audit of unit pca on day with pass and fail rows (each one moment, after the patient).
    void PushAudit(const QString &session, const QDate &day, int pass, int fail, int auditor = 711, int pca = 268)
    {
        TAuditObj audit(Reference);
        const double start = EncodeDateTime(day.year(), day.month(), day.day(), 10, 0);
        FillTestAudit({session, pass, fail, start, auditor}, audit);
        audit.SetPatientCareArea(pca);
        LogFirstAction(audit, start + OneSecond);
        const auto result = Push(BodyOf(audit));
        ASSERT_TRUE(result && result->body == "result=1") << session.toStdString() << Body(result);
    }
};

class ReportFixture : public RunningServerTest {
protected:
    void SetUp() override
    {
        RunningServerTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        for (const auto &[session, seed, pca] : {std::tuple{"Ward West", 7, 268}, std::tuple{"Ward West 2", 8, 268},
                                                  std::tuple{"Empty East", 0, 269}}) {
            const auto result = Push(AuditBody(session, std::uint32_t(seed), pca));
            ASSERT_TRUE(result && result->body == "result=1") << session;
        }
    }
};

} // namespace kivo::test

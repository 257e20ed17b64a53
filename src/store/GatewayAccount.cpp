/*
 * Turns the first row of an account query's dataset into a plain struct, looking each column up by
 * name.
 */
#include "store/GatewayAccount.h"

#include "store/DataSet.h"
#include "store/StoreNames.h"

namespace smsc::store {

GatewayAccount GatewayAccount::fromDataSet(const DataSet& dataSet) {
    GatewayAccount account;
    auto field = [&](const char* name) {
        const QString column = QString::fromLatin1(name);
        // The test lets a narrower query serve too: testAccountQuery() selects no FollowID, so
        // that field stays empty and isEnterprise() is false.
        return dataSet.columnIndex(column) >= 0 ? dataSet.text(0, column) : QString();
    };
    account.QQ = field(names::kQQ);
    account.CtmrContMan = field(names::kCtmrContMan);
    account.LoginCode = field(names::kLoginCode);
    account.LoginName = field(names::kLoginName);
    account.FollowID = field(names::kFollowId);
    account.CtryCity = field(names::kCtryCity);
    account.userCode = field(names::kUserCode);
    return account;
}

} // namespace smsc::store

#pragma once

#include <QString>

namespace smsc::store {

class DataSet;

// The gateway account row of cCtrSplr (comMode 120). NULL reads as empty text.
struct GatewayAccount {
    QString QQ;          // send address
    QString CtmrContMan; // inbox address
    QString LoginCode;   // user name
    QString LoginName;   // password
    QString FollowID;    // supplier name, selects the dialect
    QString CtryCity;    // product number, or enterprise ID and sub-port joined by ";"
    QString userCode;    // signature

    // The first row of an open dataset; columns the dataset lacks stay empty.
    static GatewayAccount fromDataSet(const DataSet& dataSet);

    // "Tessaro", exactly, selects the enterprise dialect.
    bool isEnterprise() const { return FollowID == QLatin1String("Tessaro"); }
};

} // namespace smsc::store

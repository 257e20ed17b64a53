/*
 * Compile-time string constants for the store's tables and columns, grouped by table, plus the
 * number that selects the account row.
 */
#pragma once

// Tables and columns of the message store, spelled as the statements spell them.
namespace smsc::store::names {

inline constexpr const char* kSms = "SMS";
inline constexpr const char* kSmsHis = "SMSHis";
inline constexpr const char* kSmsRecv = "SMSRecv";
inline constexpr const char* kCtrSplr = "cCtrSplr";

// SMS and SMSHis
inline constexpr const char* kSysNo = "SysNo";
inline constexpr const char* kCellNumber = "CellNumber";
inline constexpr const char* kSmsContent = "SMSContent";
inline constexpr const char* kCreateTime = "CreateTime";
// The T-SQL statements select 0 as waiting, write 2 on acceptance and -1 once the retries have run
// out.
inline constexpr const char* kStatus = "Status";
// With packing on, null, 0 and 181818 go out singly and values above 400000 are packed.
inline constexpr const char* kToCom = "ToCom";
// Each refusal takes one off; below zero the row moves to SMSHis.
inline constexpr const char* kRetryCount = "RetryCount";
inline constexpr const char* kSendStatus = "SendStatus";

// SMSRecv
inline constexpr const char* kRecvCellNumber = "cellnumber";
// Lower case here, unlike kSmsContent, so the two are not interchangeable where case counts.
inline constexpr const char* kRecvSmsContent = "smscontent";
inline constexpr const char* kFromCom = "FromCom";
inline constexpr const char* kMessageId = "MessageID";
inline constexpr const char* kHandleTime = "HandleTime";

// cCtrSplr
inline constexpr const char* kComMode = "comMode";
inline constexpr const char* kQQ = "QQ";
inline constexpr const char* kCtmrContMan = "CtmrContMan";
inline constexpr const char* kLoginCode = "LoginCode";
inline constexpr const char* kLoginName = "LoginName";
inline constexpr const char* kFollowId = "FollowID";
inline constexpr const char* kCtryCity = "CtryCity";
inline constexpr const char* kUserCode = "userCode";

// The account row of this system.
inline constexpr int kGatewayComMode = 120;

} // namespace smsc::store::names

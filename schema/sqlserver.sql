-- Message store for Microsoft SQL Server.
-- SMSHis has the columns of SMS in the same order: rows are copied with INSERT ... SELECT *.
-- Texts are nvarchar so that any character survives whatever the server's collation.
-- Every statement first asks whether its table or index exists: run on a store made by an earlier
-- version, the file adds what that store lacks and leaves the rest alone.

IF OBJECT_ID('SMS') IS NULL
CREATE TABLE SMS (
    SysNo       bigint IDENTITY(1,1) NOT NULL PRIMARY KEY,
    CellNumber  nvarchar(32) NULL,
    SMSContent  nvarchar(1000) NULL,
    CreateTime  datetime NOT NULL DEFAULT getdate(),
    Status      int NOT NULL DEFAULT 0,
    ToCom       int NULL,
    RetryCount  int NULL DEFAULT 0,
    SendStatus  nvarchar(255) NULL
);
GO

IF OBJECT_ID('SMSHis') IS NULL
CREATE TABLE SMSHis (
    SysNo       bigint NOT NULL,
    CellNumber  nvarchar(32) NULL,
    SMSContent  nvarchar(1000) NULL,
    CreateTime  datetime NULL,
    Status      int NULL,
    ToCom       int NULL,
    RetryCount  int NULL,
    SendStatus  nvarchar(255) NULL
);
GO
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = 'SMSHis_SysNo')
CREATE INDEX SMSHis_SysNo ON SMSHis (SysNo);
GO
-- What a refusal's statements look for, in filtered indexes that hold only those rows (none,
-- nearly always): the rows of SMS whose retries ran out, and the history rows the packed refusal
-- marks. The queue selection's age condition is a function of CreateTime, which no index can
-- answer (see docs/performance.md); an index of the queued rows in SysNo order at least keeps it
-- off the columns it does not need.
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = 'SMS_RetriesUsed')
CREATE INDEX SMS_RetriesUsed ON SMS (SysNo) WHERE RetryCount < 0;
GO
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = 'SMSHis_RefusedPacked')
CREATE INDEX SMSHis_RefusedPacked ON SMSHis (SysNo) WHERE RetryCount < 0 AND Status <> -1;
GO
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = 'SMS_Queued')
CREATE INDEX SMS_Queued ON SMS (SysNo) INCLUDE (CreateTime, CellNumber, ToCom) WHERE Status = 0;
GO

-- Rows a centre sharing the queue (ShareQueue) has taken and not yet booked: the other centres
-- leave them alone, also after that centre died, until it is back or the claim is old.
IF OBJECT_ID('SMSClaim') IS NULL
CREATE TABLE SMSClaim (
    SysNo       bigint NOT NULL PRIMARY KEY,
    Centre      nvarchar(255) NOT NULL,
    ClaimedAt   datetime NOT NULL DEFAULT getdate()
);
GO

IF OBJECT_ID('SMSRecv') IS NULL
CREATE TABLE SMSRecv (
    cellnumber  nvarchar(32) NULL,
    smscontent  nvarchar(1000) NULL,
    FromCom     nvarchar(32) NULL DEFAULT '',
    MessageID   nvarchar(64) NULL,
    HandleTime  nvarchar(32) NULL,
    RecvNo      bigint IDENTITY(1,1) NOT NULL PRIMARY KEY,
    ReceivedAt  datetime NOT NULL DEFAULT getdate()
);
GO
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = 'SMSRecv_MessageID')
CREATE INDEX SMSRecv_MessageID ON SMSRecv (MessageID);
GO

IF OBJECT_ID('cCtrSplr') IS NULL
CREATE TABLE cCtrSplr (
    SplrNo      int IDENTITY(1,1) NOT NULL PRIMARY KEY,
    comMode     int NOT NULL,
    SplrName    nvarchar(64) NULL,
    QQ          nvarchar(255) NULL,
    CtmrContMan nvarchar(255) NULL,
    LoginCode   nvarchar(64) NULL,
    LoginName   nvarchar(64) NULL,
    FollowID    nvarchar(64) NULL,
    CtryCity    nvarchar(64) NULL,
    userCode    nvarchar(64) NULL
);
GO

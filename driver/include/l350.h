/*
 * l350.h - public interface of the L350 scanner driver library (libL350_x64.so)
 *
 * Everything a scanning front end compiles against: the base types, the records
 * that cross the exported interface and the prototypes of the 52 exports.
 * Every record is byte-packed and little-endian; the offsets below are a binary
 * interface and are checked at compile time. This header compiles as C99 and C++.
 */
#ifndef L350_H
#define L350_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- base types ------------------------------------------------------- */

typedef int32_t BOOL; /* 32-bit: 1 for TRUE, 0 for FALSE */
/* Fixed-width aliases keep every record layout independent of the platform's int and long sizes;
   the checks further down confirm that WORD is 2 bytes and DWORD is 4. */
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;

typedef BYTE* LPBYTE;
typedef WORD* LPWORD;
typedef DWORD* LPDWORD;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#if defined(__GNUC__)
/* With GCC or Clang the exports stay visible from the shared object even when it is built with
   hidden default visibility; other compilers get an empty marker. */
#define L350_API __attribute__((visibility("default")))
#else
#define L350_API
#endif

/* Compile-time checks that work in C99 and C++. */
#ifdef __cplusplus
#define L350_STATIC_ASSERT(cond, tag) static_assert(cond, #tag)
#else
/* The extra CAT level lets __LINE__ expand to a number before ## glues it onto the tag, so each
   check gets its own typedef name. */
#define L350_STATIC_ASSERT_CAT2(a, b) a##b
#define L350_STATIC_ASSERT_CAT(a, b) L350_STATIC_ASSERT_CAT2(a, b)
/* A false condition gives the typedef an array size of -1, which no C compiler accepts, so a
   broken layout stops the build; a true one costs only an unused one-element array type. */
#define L350_STATIC_ASSERT(cond, tag)                                                              \
    typedef char L350_STATIC_ASSERT_CAT(l350_static_assert_##tag##_, __LINE__)[(cond) ? 1 : -1]
#endif

/* ---- status values ---------------------------------------------------- */

/* SCANPARAMETER.ScanMode */
#define SCANMODE_LINEART 0
/* The mode codes are not contiguous: colour is 4 and no mode is defined for 3. */
#define SCANMODE_HALFTONE 1
#define SCANMODE_GRAY 2
#define SCANMODE_COLOR 4

/* SCANPARAMETER.ScanMethod */
#define SCANMETHOD_FLATBED 0

/* SCANPARAMETER.ColorFilter (ignored in colour mode) */
#define COLORFILTER_NONE 0
#define COLORFILTER_RED 1
#define COLORFILTER_GREEN 2
#define COLORFILTER_BLUE 3

/* Data type codes of GeneralOperation (codes 0, 1 and above 15 are invalid) */
#define OV_ASCIIZ 2
/* Only three of the accepted codes 2 to 15 are named here; they go into the dwDataType argument of
   GeneralOperation. */
#define OV_WORD 7
#define OV_DWORD 8

/* SetMemberOfStructure tags */
#define TAG_PRE_GAMMA 2
/* Both tags are 2, so they cannot be told apart by value and cannot appear as separate cases of
   one switch. */
#define TAG_PRE_GAMMA_SAMPLE_LIST 2

/* Error pairs (short code, long code) reported by GetScannerStatus(Ex) */
#define L350_ERR_NVM_SHORT 4
/* Each short code fits the BYTE that GetScannerStatus writes, and each long code fits the DWORD of
   GetScannerStatusEx. */
#define L350_ERR_NVM_LONG 2024
#define L350_ERR_CALIBRATION_SHORT 7
#define L350_ERR_CALIBRATION_LONG 2020
#define L350_ERR_LIMIT_SHORT 123
/* 2999 is the long code of three pairs (limit, unsupported and order), so only the short code,
   123, 168 or 251, tells them apart. */
#define L350_ERR_LIMIT_LONG 2999
#define L350_ERR_BUSY_SHORT 150
#define L350_ERR_BUSY_LONG 2000
#define L350_ERR_INVALID_SHORT 151
#define L350_ERR_INVALID_LONG 2005
#define L350_ERR_NOMEM_SHORT 152
#define L350_ERR_NOMEM_LONG 2006
#define L350_ERR_NOT_READY_SHORT 155
#define L350_ERR_NOT_READY_LONG 2019
#define L350_ERR_UNSUPPORTED_SHORT 168
#define L350_ERR_UNSUPPORTED_LONG 2999
#define L350_ERR_HOME_SHORT 176
#define L350_ERR_HOME_LONG 2021
#define L350_ERR_SDRAM_SHORT 191
#define L350_ERR_SDRAM_LONG 3003
#define L350_ERR_SYSTEM_SHORT 250
#define L350_ERR_SYSTEM_LONG 2023
#define L350_ERR_ORDER_SHORT 251
#define L350_ERR_ORDER_LONG 2999

/* ---- records ------------------------------------------------------------ */

#pragma pack(push, 1)

/* The scan request of SetScanParameter and ResetScanner (69 bytes). */
typedef struct SCANPARAMETER {
    /* Left and Top place the origin, and PixelNum and LineNum give the extent, because Width and
       Length are not used; Left 150 is half an inch in. */
    WORD Left;     /* 1/300 inch */
    WORD Top;      /* 1/300 inch */
    WORD Width;    /* not used */
    WORD Length;   /* not used */
    /* At 24 bits per pixel each pixel takes three bytes, so PixelNum 100 gives 300 bytes of pixel
       data per line. */
    WORD PixelNum; /* pixels per line at XRes */
    WORD LineNum;  /* lines at YRes */
    /* The twelve single-byte fields from ScanMode to ReadStatus fill offsets 12 to 23, which puts
       ExtScanParam at 24. */
    BYTE ScanMode; /* SCANMODE_* */
    BYTE ScanMethod;
    BYTE BitsPerPixel; /* 1, 8 or 24 */
    BYTE ScanSpeed;
    int8_t Contrast;
    int8_t Brightness;
    BYTE HTPatternNo;
    BYTE Highlight;
    BYTE Shadow;
    BYTE ColorFilter;
    BYTE Invert;
    BYTE ReadStatus;
    WORD ExtScanParam;
    WORD RExposure;
    WORD GExposure;
    WORD BExposure;
    WORD XRes;
    WORD YRes;
    WORD RGain;
    WORD GGain;
    WORD BGain;
    int16_t lensPosition;
    BYTE byBackgroundLines;
    BYTE byTotalpages;
    /* Reserved spans offsets 46 to 61; the three WORDs after EnableBatchScan start at the odd
       offsets 63, 65 and 67, so reading them through a plain WORD pointer is a misaligned access. */
    BYTE Reserved[16];
    BYTE EnableBatchScan;
    WORD wPaperLength;
    WORD ExtIndex;
    WORD ExtSize;
} SCANPARAMETER, *LPSCANPARAMETER;

/* Fixed capabilities returned by GetScannerAbilityEx (142 bytes). */
typedef struct SCANNERABILITYEX {
    /* The five name fields take 12 + 20 + 8 + 12 + 8 = 60 bytes, so HTPatternList starts at 60. */
    char VendorName[12];
    char ModelName[20];
    char FirmwareVersion[8];
    char InterfaceName[12];
    char AccessoryName[8];
    BYTE HTPatternList[8];
    /* The three flag words lie at 68, 72 and 76, and MaxWidth follows at 80. */
    DWORD AbilityFlags1;
    DWORD AbilityFlags2;
    DWORD AbilityFlags3;
    /* A MaxWidth of 2550 stands for 2550 / 300 = 8.5 inches. */
    WORD MaxWidth;  /* 1/300 inch */
    WORD MaxLength; /* 1/300 inch */
    WORD MinWidth;
    WORD MinLength;
    WORD OpticalRes;
    WORD OpticalXRes;
    WORD OpticalYRes;
    WORD MaxXRes;
    WORD MaxYRes;
    /* Each ValueNN field is named by its own byte offset: Value98 at 98, Value129 at 129, and so
       on up to Value139 at 139. */
    WORD Value98;
    WORD Value100;
    WORD Value102;
    BYTE Value104;
    BYTE Value105;
    BYTE HTPatternCount;
    BYTE Value107;
    BYTE Value108;
    BYTE Value109;
    BYTE Value110;
    BYTE Value111;
    BYTE Value112;
    BYTE Value113;
    DWORD Value114;
    DWORD Value118;
    WORD Value122;
    WORD Value124;
    WORD Value126;
    BYTE Value128;
    /* A WORD at the odd offset 129, readable only through a packed access or memcpy. */
    WORD Value129;
    BYTE Value131[6];
    BYTE Value137;
    BYTE Value138;
    BYTE Value139[3];
} SCANNERABILITYEX, *LPSCANNERABILITYEX;

/* Short capabilities returned by GetScannerAbility (44 bytes). */
typedef struct SCANNERABILITY {
    /* Both name fields here are shorter than in SCANNERABILITYEX; FirmwareVersion has no NUL, so
       print it with a bounded format such as %.4s rather than as a C string. */
    char ModelName[8];
    char FirmwareVersion[4]; /* no terminating NUL */
    WORD OpticalRes;
    WORD MaxXRes;
    WORD MaxYRes;
    /* The ValueNN names again give offsets: Value18 at 18 up to Value42 at 42, which ends the 44
       bytes. */
    BYTE Value18;
    BYTE Value19;
    BYTE Value20;
    BYTE Value21;
    WORD MaxWidth;
    WORD MaxLength;
    WORD Value26;
    WORD Value28;
    BYTE Value30;
    BYTE HTPatternCount;
    BYTE Value32;
    BYTE Value33;
    WORD Value34;
    WORD Value36;
    DWORD Value38;
    WORD Value42;
} SCANNERABILITY, *LPSCANNERABILITY;

/* The caller's view of the scanner's non-volatile memory (128 bytes). */
typedef struct NVMDATA {
    /* The four counters fill offsets 0 to 15, and the six signed edge values follow at 16 to 27. */
    DWORD PadScanCount;
    DWORD ADFSingleModeScanCount;
    DWORD ADFDuplexModeScanCount;
    DWORD FletbedScanCount;
    int16_t LeadingEdgeFletbed;
    int16_t SideEdgeFletbed;
    int16_t LeadingEdgeADFFrontPage;
    int16_t SideEdgeADFFrontPage;
    int16_t LeadingEdgeADFRearPage;
    int16_t SideEdgeADFRearPage;
    /* The two dates are month, day and year as separate WORDs at 28 to 39, in the same order and
       width as FIRST_SCAN_DATE. */
    WORD BornMonth;
    WORD BornDay;
    WORD BornYear;
    WORD FirstScanMonth;
    WORD FirstScanDay;
    WORD FirstScanYear;
    WORD VerticalMagnification;
    WORD HorizontalMagnification;
    /* CCDType and ScanSpeed are at 44 and 45; SN spans 46 to 69 and has the same 24-byte width as
       InitNVMData.SN and DEVICE_LIST_ENTRY.SerialNumber. */
    BYTE CCDType;
    BYTE ScanSpeed;
    char SN[24];
    WORD PowerSavingTime;
    BYTE AutoFeed;
    /* RollerCount, MultifeedCount and JamCount sit at the odd offsets 73, 77 and 81 because
       AutoFeed at 72 is a single byte. */
    DWORD RollerCount;
    DWORD MultifeedCount;
    DWORD JamCount;
    BYTE ReservedB;
    /* IdentifyInfo and FormalName are raw 16-byte arrays at 86 and 102, not typed as char. */
    BYTE IdentifyInfo[16];
    BYTE FormalName[16];
    BYTE FunctionCode;
    BYTE PreFeed;
    BYTE PreFeedTime;
    BYTE ButtonNumber;
    WORD PowerOffTime;
    BYTE Reserved[4];
} NVMDATA, *LPNVMDATA;

/* The argument of ReadScanEx (36 bytes). */
typedef struct IO_STATUS {
    /* pBuffer is 8 bytes wide only where pointers are 64-bit; that is what makes the record 36
       bytes, and the size check below fails on a 32-bit build. */
    BYTE* pBuffer;          /* in: where the image bytes go */
    DWORD dwRequestedBytes; /* in */
    DWORD dwReturnedLines;  /* out */
    DWORD dwReturnedBytes;  /* out */
    BYTE Reserved[16];      /* never touched by the library */
} IO_STATUS, *LPIO_STATUS;

/* Button records: the library writes all of their bytes as 0. */
typedef struct READBUTTONINDEX {
    BYTE Data[16];
} READBUTTONINDEX, *LPREADBUTTONINDEX;

typedef struct BUTTONINFO {
    BYTE Data[24];
} BUTTONINFO, *LPBUTTONINFO;

/* Accepted by SetColorMatrix; the library reads nothing through it. */
typedef struct COLORMATRIX {
    float Matrix[3][3];
} COLORMATRIX, *LPCOLORMATRIX;

/* The argument of SendEdgeData; the library reads the first 4 bytes. */
typedef struct LeadingSizeEdgeData {
    int16_t LeadingEdge;
    int16_t SideEdge;
} LeadingSizeEdgeData, *LPLeadingSizeEdgeData;

/* The argument of InitializeNVM: dwSize valid bytes (at most 55). */
typedef struct InitNVMData {
    /* dwSize sits at 0, SN at 4 to 27, CCDType at 47 and FunctionCode at 54; each Unused name
       carries its own start offset. */
    DWORD dwSize;
    char SN[24];
    BYTE Unused28[19];
    BYTE CCDType;
    BYTE Unused48[6];
    BYTE FunctionCode;
} InitNVMData, *LPInitNVMData;

/* A SetNVRAMValue buffer (6 bytes). */
typedef struct FIRST_SCAN_DATE {
    WORD wMonth;
    WORD wDay;
    WORD wYear;
} FIRST_SCAN_DATE, *LPFIRST_SCAN_DATE;

/* Member data of SetMemberOfStructure: bit fields, then 2 x SamplesPerGroup WORDs. */
typedef struct PRE_GAMMA_INDEX {
    /* sizeof this record is 6, room for one sample only, so allocate 4 + 2 * 2 * SamplesPerGroup
       bytes: a SamplesPerGroup of 3 needs 6 WORDs and 16 bytes. */
    DWORD dwIndex; /* bits 0-2 SelectedCCD, 3-4 SelectedChannel, 5 SelectedMode,
                      6-7 BitsPerSample, 8-11 SamplesPerGroup, 12-15 XResDivider */
    WORD wSamples[1];
} PRE_GAMMA_INDEX, *LPPRE_GAMMA_INDEX;

/* For example, dwIndex 0x1234 gives SelectedCCD 4, SelectedChannel 2, SelectedMode 1,
   BitsPerSample 0, SamplesPerGroup 2 and XResDivider 1, so four sample WORDs follow. */
#define PRE_GAMMA_SELECTED_CCD(dw) ((dw)&0x7u)
#define PRE_GAMMA_SELECTED_CHANNEL(dw) (((dw) >> 3) & 0x3u)
#define PRE_GAMMA_SELECTED_MODE(dw) (((dw) >> 5) & 0x1u)
#define PRE_GAMMA_BITS_PER_SAMPLE(dw) (((dw) >> 6) & 0x3u)
#define PRE_GAMMA_SAMPLES_PER_GROUP(dw) (((dw) >> 8) & 0xFu)
#define PRE_GAMMA_XRES_DIVIDER(dw) (((dw) >> 12) & 0xFu)

/* One entry of the array returned by GetDeviceList (1024 bytes). */
typedef struct DEVICE_LIST_ENTRY {
    /* %x prints lowercase hex without leading zeros, so vendor 0x0ABC, product 0x0012 and serial
       AB12 give "usb:0xabc:0x12:AB12". */
    char szDeviceString[256]; /* "usb:0x%x:0x%x:%s" vendor, product, serial number */
    char VendorName[12];
    /* Each Zero name carries its own offset; with Zero645 at 379 bytes the entry ends at 645 + 379
       = 1024. */
    BYTE Zero268[52];
    char ModelName[20];
    BYTE Zero340[44];
    char SerialNumber[24];
    BYTE Zero408[104];
    WORD wVendorID;
    WORD wProductID;
    BYTE Zero516[124];
    DWORD dwAlwaysOne;
    BYTE byDevInfo60;
    BYTE Zero645[379];
} DEVICE_LIST_ENTRY, *LPDEVICE_LIST_ENTRY;

#pragma pack(pop)

/* ---- layout checks -------------------------------------------------------- */

L350_STATIC_ASSERT(sizeof(BOOL) == 4, bool_size);
L350_STATIC_ASSERT(sizeof(WORD) == 2, word_size);
L350_STATIC_ASSERT(sizeof(DWORD) == 4, dword_size);

/* Without packing, wPaperLength would move from 63 to 64 and ExtSize from 67 to 68, and the record
   would grow to 70 bytes; these checks then stop the build. */
L350_STATIC_ASSERT(sizeof(SCANPARAMETER) == 69, scanparameter_size);
L350_STATIC_ASSERT(offsetof(SCANPARAMETER, ScanMode) == 12, scanparameter_scanmode);
L350_STATIC_ASSERT(offsetof(SCANPARAMETER, ColorFilter) == 21, scanparameter_colorfilter);
L350_STATIC_ASSERT(offsetof(SCANPARAMETER, ExtScanParam) == 24, scanparameter_extscanparam);
L350_STATIC_ASSERT(offsetof(SCANPARAMETER, XRes) == 32, scanparameter_xres);
L350_STATIC_ASSERT(offsetof(SCANPARAMETER, lensPosition) == 42, scanparameter_lensposition);
L350_STATIC_ASSERT(offsetof(SCANPARAMETER, Reserved) == 46, scanparameter_reserved);
L350_STATIC_ASSERT(offsetof(SCANPARAMETER, EnableBatchScan) == 62, scanparameter_batch);
L350_STATIC_ASSERT(offsetof(SCANPARAMETER, ExtSize) == 67, scanparameter_extsize);

/* Unpacked, Value129 would align to 130, which the check on its offset catches. */
L350_STATIC_ASSERT(sizeof(SCANNERABILITYEX) == 142, abilityex_size);
L350_STATIC_ASSERT(offsetof(SCANNERABILITYEX, HTPatternList) == 60, abilityex_htlist);
L350_STATIC_ASSERT(offsetof(SCANNERABILITYEX, AbilityFlags1) == 68, abilityex_flags1);
L350_STATIC_ASSERT(offsetof(SCANNERABILITYEX, MaxWidth) == 80, abilityex_maxwidth);
L350_STATIC_ASSERT(offsetof(SCANNERABILITYEX, OpticalRes) == 88, abilityex_opticalres);
L350_STATIC_ASSERT(offsetof(SCANNERABILITYEX, Value98) == 98, abilityex_98);
L350_STATIC_ASSERT(offsetof(SCANNERABILITYEX, Value104) == 104, abilityex_104);
L350_STATIC_ASSERT(offsetof(SCANNERABILITYEX, HTPatternCount) == 106, abilityex_htcount);
L350_STATIC_ASSERT(offsetof(SCANNERABILITYEX, Value114) == 114, abilityex_114);
L350_STATIC_ASSERT(offsetof(SCANNERABILITYEX, Value122) == 122, abilityex_122);
L350_STATIC_ASSERT(offsetof(SCANNERABILITYEX, Value129) == 129, abilityex_129);
L350_STATIC_ASSERT(offsetof(SCANNERABILITYEX, Value137) == 137, abilityex_137);

L350_STATIC_ASSERT(sizeof(SCANNERABILITY) == 44, ability_size);
L350_STATIC_ASSERT(offsetof(SCANNERABILITY, FirmwareVersion) == 8, ability_fw);
L350_STATIC_ASSERT(offsetof(SCANNERABILITY, Value18) == 18, ability_18);
L350_STATIC_ASSERT(offsetof(SCANNERABILITY, MaxWidth) == 22, ability_maxwidth);
L350_STATIC_ASSERT(offsetof(SCANNERABILITY, HTPatternCount) == 31, ability_htcount);
L350_STATIC_ASSERT(offsetof(SCANNERABILITY, Value38) == 38, ability_38);

L350_STATIC_ASSERT(sizeof(NVMDATA) == 128, nvmdata_size);
L350_STATIC_ASSERT(offsetof(NVMDATA, LeadingEdgeFletbed) == 16, nvmdata_leading);
L350_STATIC_ASSERT(offsetof(NVMDATA, BornMonth) == 28, nvmdata_born);
L350_STATIC_ASSERT(offsetof(NVMDATA, CCDType) == 44, nvmdata_ccdtype);
L350_STATIC_ASSERT(offsetof(NVMDATA, SN) == 46, nvmdata_sn);
L350_STATIC_ASSERT(offsetof(NVMDATA, PowerSavingTime) == 70, nvmdata_powersaving);
L350_STATIC_ASSERT(offsetof(NVMDATA, RollerCount) == 73, nvmdata_rollercount);
L350_STATIC_ASSERT(offsetof(NVMDATA, IdentifyInfo) == 86, nvmdata_identify);
L350_STATIC_ASSERT(offsetof(NVMDATA, FunctionCode) == 118, nvmdata_function);
L350_STATIC_ASSERT(offsetof(NVMDATA, PowerOffTime) == 122, nvmdata_poweroff);

/* 8 pointer bytes + 3 DWORDs + 16 reserved bytes = 36; with 4-byte pointers the record is 32 bytes
   and the build stops. */
L350_STATIC_ASSERT(sizeof(IO_STATUS) == 36, io_status_size);
L350_STATIC_ASSERT(offsetof(IO_STATUS, dwRequestedBytes) == 8, io_status_requested);
L350_STATIC_ASSERT(offsetof(IO_STATUS, dwReturnedBytes) == 16, io_status_returned);

L350_STATIC_ASSERT(sizeof(READBUTTONINDEX) == 16, readbuttonindex_size);
L350_STATIC_ASSERT(sizeof(BUTTONINFO) == 24, buttoninfo_size);
L350_STATIC_ASSERT(sizeof(LeadingSizeEdgeData) == 4, edgedata_size);
L350_STATIC_ASSERT(sizeof(InitNVMData) == 55, initnvmdata_size);
L350_STATIC_ASSERT(offsetof(InitNVMData, CCDType) == 47, initnvmdata_ccdtype);
L350_STATIC_ASSERT(offsetof(InitNVMData, FunctionCode) == 54, initnvmdata_function);
L350_STATIC_ASSERT(sizeof(FIRST_SCAN_DATE) == 6, first_scan_date_size);

L350_STATIC_ASSERT(sizeof(DEVICE_LIST_ENTRY) == 1024, device_list_entry_size);
L350_STATIC_ASSERT(offsetof(DEVICE_LIST_ENTRY, VendorName) == 256, dle_vendor);
L350_STATIC_ASSERT(offsetof(DEVICE_LIST_ENTRY, ModelName) == 320, dle_model);
L350_STATIC_ASSERT(offsetof(DEVICE_LIST_ENTRY, SerialNumber) == 384, dle_serial);
L350_STATIC_ASSERT(offsetof(DEVICE_LIST_ENTRY, wVendorID) == 512, dle_vid);
L350_STATIC_ASSERT(offsetof(DEVICE_LIST_ENTRY, dwAlwaysOne) == 640, dle_one);
L350_STATIC_ASSERT(offsetof(DEVICE_LIST_ENTRY, byDevInfo60) == 644, dle_devinfo60);

/* ---- the 52 exports (ordinals 1 to 52) -------------------------------------- */

L350_API BOOL InitializeDriver(void);
L350_API BOOL InitializeScanner(void);
L350_API BOOL TerminateDriver(void);
L350_API BOOL GetScannerAbility(LPSCANNERABILITY pAbility);
L350_API BOOL GetScannerAbilityEx(LPSCANNERABILITYEX pAbilityEx);
L350_API BOOL SetScanParameter(LPSCANPARAMETER pParameter);
L350_API BOOL SetGammaTable(BYTE* GammaTable, BYTE Color, WORD Size);
L350_API BOOL GetADFStatus(BYTE* pStatus);
L350_API BOOL StartScanJob(void);
L350_API BOOL EndScanJob(void);
L350_API BOOL StartScan(void);
L350_API BOOL StopScan(void);
/* ReadScan takes a bare buffer and count; ReadScanEx carries the same request in IO_STATUS and
   also hands back the line count. */
L350_API BOOL ReadScan(BYTE* pStatus, BYTE* pBuffer, DWORD Count);
L350_API BOOL ReadScanEx(IO_STATUS* IO_Status);
L350_API BOOL InitializeNVM(LPInitNVMData pNvmData);
L350_API BOOL TestNVM(void);
L350_API BOOL ReadNVMData(LPNVMDATA pNvmData);
L350_API BOOL WriteNVMData(LPNVMDATA pNvmData);
/* The first three pointers are reserved; the status arrives in the last one, a short code here and
   a long code from GetScannerStatusEx, as listed in the error pairs. */
L350_API BOOL GetScannerStatus(void* pReserved1, void* pReserved2, void* pReserved3,
                               BYTE* pShortCode);
L350_API BOOL GetScannerStatusEx(void* pReserved1, void* pReserved2, void* pReserved3,
                                 DWORD* pLongCode);
L350_API BOOL ResetPushButton(void);
L350_API BOOL ReadPushButton(LPREADBUTTONINDEX pBtnIndex);
L350_API BOOL CheckPushButton(WORD* model);
L350_API BOOL InitialButton(LPBUTTONINFO pBtnInfo);
/* The only export with no result, so the call itself cannot tell a caller whether anything was
   cancelled. */
L350_API void DoCancel(void);
L350_API BOOL IsCalibrationDataFileExist(LPBYTE pExist);
L350_API BOOL ResetCalibrationData(LPWORD Job_Sum);
L350_API BOOL DoCalibrationData(void);
/* A FIRST_SCAN_DATE goes here with dwBufferSize 6. */
L350_API BOOL SetNVRAMValue(void* pBuffer, DWORD dwBufferSize, WORD wTag);
L350_API BOOL GeneralOperation(BYTE byOperation, WORD wItem, DWORD dwDataType, WORD wCount,
                               void* pData);
L350_API BOOL DetectOtherAccessories(BYTE* result, WORD size);
L350_API BOOL SetColorMatrix(LPCOLORMATRIX pMatrix);
L350_API BOOL FlatbedTransLightSwitch(BYTE Mode);
L350_API BOOL SetPowerSaveTime(WORD Delay);
L350_API BOOL SwitchStrip(WORD wStripColor);
L350_API BOOL DoPaperFeed(void);
L350_API BOOL LampOn(void);
L350_API BOOL LampOff(void);
L350_API BOOL GetEOPStatus(void);
L350_API BOOL GetEOPStatusEx(LPBYTE pStatusEx);
L350_API BOOL SetPrintPortMode(BYTE Mode);
L350_API BOOL DoCalibration(BYTE Type, BYTE Mode, BYTE Bits);
L350_API BOOL SetSpeedMode(BYTE Mode);
L350_API BOOL ResetScanner(LPSCANPARAMETER pParam);
L350_API BOOL GetLightStatus(BYTE* pstatus);
L350_API BOOL SendEdgeData(LPLeadingSizeEdgeData pEdgeData, BYTE ScanMethod);
/* For pre-gamma data, pMemberData points to a PRE_GAMMA_INDEX sized for its sample count. */
L350_API BOOL SetMemberOfStructure(DWORD enuStructureTag, DWORD enuMemberTag, void* pMemberData,
                                   DWORD dwReserved, void* pReserved);
L350_API BOOL SpeedUpScanSpeed(void);
L350_API BOOL SlowDownScanSpeed(void);
/* Entries are 1024 bytes apart, so entry i of *ppDeviceList starts at byte i * 1024. */
L350_API BOOL GetDeviceList(LPDEVICE_LIST_ENTRY* ppDeviceList, DWORD* pdwCount);
L350_API BOOL DestroyDeviceList(LPDEVICE_LIST_ENTRY pDeviceList);
L350_API BOOL UnitFunctionTest(DWORD dwParam);

#ifdef __cplusplus
}
#endif

#endif /* L350_H */

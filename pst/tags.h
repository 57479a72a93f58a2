/*
 * Gives names to the numeric ids by which properties are looked up in a file's items, so that
 * reading and writing code agree on the same numbers. The header holds only compile-time
 * constants, with no state and no call order. Ids in `tag` are 16 bits wide and mean the same in
 * every file; ids in `lid` are 32 bits wide and mean something only together with their property
 * set, being turned into a file's own property id through its name-to-id map. Html and Location
 * exist in both namespaces with different values, so keep the namespace qualifier where these are
 * used.
 */
#pragma once
// Property ids ([MS-OXPROPS]): the one list the reader, the writer and the tools name properties
// by. Only ids are listed; a value's type is its own. Named properties are found by their set and
// long id (lid); the ids below are the long ids, the sets are pst::PSETID_*.
#include <cstdint>

namespace pst {

namespace tag {
// A full MAPI property tag has the id in its upper 16 bits and the type in its lower 16. Subject
// as a UTF-16 string is 0x0037001F and as an 8-bit string 0x0037001E; shift a full tag right by 16
// before comparing it with these constants.
inline constexpr uint16_t MessageClass = 0x001A;
// In a PST the stored text can begin with the character 0x01 and a second character that marks
// where the prefix ends; both must be dropped before the subject is shown.
inline constexpr uint16_t Subject = 0x0037;
inline constexpr uint16_t ClientSubmitTime = 0x0039;
inline constexpr uint16_t SentRepresentingSearchKey = 0x003B;
inline constexpr uint16_t ReceivedByEntryId = 0x003F;
inline constexpr uint16_t ReceivedByName = 0x0040;
// The SentRepresenting ids describe the person a message was sent for, the Sender ids the mailbox
// that sent it. They differ when a delegate sends on another's behalf.
inline constexpr uint16_t SentRepresentingEntryId = 0x0041;
inline constexpr uint16_t SentRepresentingName = 0x0042;
inline constexpr uint16_t ReplyRecipientEntries = 0x004F;
inline constexpr uint16_t ReplyRecipientNames = 0x0050;
inline constexpr uint16_t SentRepresentingAddrType = 0x0064;
inline constexpr uint16_t SentRepresentingEmailAddress = 0x0065;
inline constexpr uint16_t ConversationTopic = 0x0070;
// Binary: a 22-byte header, then 5 bytes for each reply level, so 32 bytes means two levels below
// the first message.
inline constexpr uint16_t ConversationIndex = 0x0071;
inline constexpr uint16_t TransportMessageHeaders = 0x007D;
// Runs 0 low, 1 normal, 2 high, while Priority below runs -1, 0, 1. Normal is therefore a
// different number in each, and values cannot be copied across.
inline constexpr uint16_t Importance = 0x0017;
inline constexpr uint16_t Priority = 0x0026;
inline constexpr uint16_t Sensitivity = 0x0036;
inline constexpr uint16_t SenderEntryId = 0x0C19;
inline constexpr uint16_t SenderName = 0x0C1A;
inline constexpr uint16_t SenderAddrType = 0x0C1E;
inline constexpr uint16_t SenderEmailAddress = 0x0C1F;
// The low bits give 1 for To, 2 for Cc and 3 for Bcc; higher bits can carry flags, so mask before
// comparing.
inline constexpr uint16_t RecipientType = 0x0C15;
// The To, Cc and Bcc ids run downwards: 0x0E04, 0x0E03, 0x0E02. These are display strings, not
// address lists; addresses come from the recipient table.
inline constexpr uint16_t DisplayTo = 0x0E04;
inline constexpr uint16_t DisplayCc = 0x0E03;
inline constexpr uint16_t DisplayBcc = 0x0E02;
inline constexpr uint16_t MessageDeliveryTime = 0x0E06;
// A bit set: 0x01 is read, 0x08 unsent, 0x10 has attachments. A value of 0x11 is a read message
// with attachments, so test bits rather than equality.
inline constexpr uint16_t MessageFlags = 0x0E07;
inline constexpr uint16_t MessageSize = 0x0E08;
inline constexpr uint16_t HasAttachments = 0x0E1B;
inline constexpr uint16_t Body = 0x1000;
inline constexpr uint16_t RtfCompressed = 0x1009;
// The same id serves HTML stored as bytes and HTML stored as a string, so look at the value's type
// before decoding it.
inline constexpr uint16_t Html = 0x1013;
inline constexpr uint16_t InternetMessageId = 0x1035;
inline constexpr uint16_t InReplyToId = 0x1042;
inline constexpr uint16_t InternetReferences = 0x1039;
// Concerns the encoding of the body, above all HTML held as bytes; MessageCodepage concerns the
// item's 8-bit string properties. The two can differ within one message.
inline constexpr uint16_t InternetCodepage = 0x3FDE;
inline constexpr uint16_t MessageCodepage = 0x3FFD;
inline constexpr uint16_t DisplayName = 0x3001;
inline constexpr uint16_t AddrType = 0x3002;
inline constexpr uint16_t EmailAddress = 0x3003;
inline constexpr uint16_t CreationTime = 0x3007;
inline constexpr uint16_t LastModificationTime = 0x3008;
inline constexpr uint16_t EntryId = 0x0FFF;
// When the address type is "EX", EmailAddress holds a directory name rather than an internet
// address, and this property is where the usable address may be found.
inline constexpr uint16_t SmtpAddress = 0x39FE;
inline constexpr uint16_t ContentCount = 0x3602;
inline constexpr uint16_t ContentUnreadCount = 0x3603;
inline constexpr uint16_t Subfolders = 0x360A;
inline constexpr uint16_t ContainerClass = 0x3613;
// Attached files and attached objects, such as embedded messages, share this id; the value's type
// and AttachMethod tell them apart.
inline constexpr uint16_t AttachDataBinary = 0x3701;
inline constexpr uint16_t AttachEncoding = 0x3702;
inline constexpr uint16_t AttachExtension = 0x3703;
inline constexpr uint16_t AttachFilename = 0x3704;
// Common values are 1 for data held in the attachment, 5 for an embedded message and 6 for an OLE
// object.
inline constexpr uint16_t AttachMethod = 0x3705;
inline constexpr uint16_t AttachLongFilename = 0x3707;
inline constexpr uint16_t AttachPathname = 0x3708;
inline constexpr uint16_t AttachRendering = 0x3709;
inline constexpr uint16_t AttachTag = 0x370A;
// The value 0xFFFFFFFF means the attachment has no place in the body text.
inline constexpr uint16_t RenderingPosition = 0x370B;
inline constexpr uint16_t AttachSize = 0x0E20;
inline constexpr uint16_t AttachLongPathname = 0x370D;
inline constexpr uint16_t AttachMimeTag = 0x370E;
inline constexpr uint16_t AttachContentId = 0x3712;
inline constexpr uint16_t AttachContentLocation = 0x3713;
inline constexpr uint16_t AttachFlags = 0x3714;
inline constexpr uint16_t AttachmentHidden = 0x7FFE;
inline constexpr uint16_t RecordKey = 0x0FF9;

// Message and recipient properties the writer reads.
inline constexpr uint16_t ExpiryTime = 0x0015;
inline constexpr uint16_t ReadReceiptRequested = 0x0029;
inline constexpr uint16_t SubjectPrefix = 0x003D;
inline constexpr uint16_t SenderSearchKey = 0x0C1D;
inline constexpr uint16_t NormalizedSubject = 0x0E1D;
inline constexpr uint16_t RtfInSync = 0x0E1F;
inline constexpr uint16_t AttachNumber = 0x0E21;
// Tells which body form is the original: 1 plain text, 2 RTF, 3 HTML, and 0 when undefined.
inline constexpr uint16_t NativeBody = 0x1016;
inline constexpr uint16_t SearchKey = 0x300B;
inline constexpr uint16_t BodyContentLocation = 0x1014;
inline constexpr uint16_t MessageLocaleId = 0x3FF1;
inline constexpr uint16_t ListHelp = 0x1043;
inline constexpr uint16_t ListSubscribe = 0x1044;
inline constexpr uint16_t ListUnsubscribe = 0x1045;
inline constexpr uint16_t SentRepresentingSmtpAddress = 0x5D02;
inline constexpr uint16_t SenderSmtpAddress = 0x5D01;
inline constexpr uint16_t RecipientDisplayName = 0x5FF6;
inline constexpr uint16_t TransmittableDisplayName = 0x3A20;
inline constexpr uint16_t RecipientEntryId = 0x5FF7;
// Lies at or above 0x8000, the range in which a file also numbers its named properties, so the
// number alone does not identify the property there.
inline constexpr uint16_t ProxyAddresses = 0x800F;
inline constexpr uint16_t ObjectType = 0x0FFE;
inline constexpr uint16_t DisplayType = 0x3900;

// Store, folder and name-to-id map properties.
inline constexpr uint16_t IpmSubTreeEntryId = 0x35E0;
// In hierarchy and contents tables the row id is the NID of the subfolder or message, which links
// a listed row to the node to open.
inline constexpr uint16_t LtpRowId = 0x67F2;
inline constexpr uint16_t LtpRowVer = 0x67F3;
inline constexpr uint16_t NameidStreamGuid = 0x0002;
// Entries are 8 bytes each and pair a name with an index; the file's property id is 0x8000 plus
// that index, so index 5 gives 0x8005. The entry also points to its set in the GUID stream, and
// string names lie in the string stream.
inline constexpr uint16_t NameidStreamEntry = 0x0003;
inline constexpr uint16_t NameidStreamString = 0x0004;
inline constexpr uint16_t LocaleId = 0x66A1;
inline constexpr uint16_t SortLocaleId = 0x6705;

// Contact properties.
inline constexpr uint16_t BusinessTelephoneNumber = 0x3A08;
inline constexpr uint16_t Business2TelephoneNumber = 0x3A1B;
inline constexpr uint16_t HomeTelephoneNumber = 0x3A09;
inline constexpr uint16_t Home2TelephoneNumber = 0x3A2F;
inline constexpr uint16_t MobileTelephoneNumber = 0x3A1C;
inline constexpr uint16_t BusinessFaxNumber = 0x3A24;
inline constexpr uint16_t HomeFaxNumber = 0x3A25;
inline constexpr uint16_t PrimaryFaxNumber = 0x3A23;
inline constexpr uint16_t PagerTelephoneNumber = 0x3A21;
inline constexpr uint16_t PrimaryTelephoneNumber = 0x3A1A;
inline constexpr uint16_t CompanyMainTelephoneNumber = 0x3A57;
inline constexpr uint16_t AssistantTelephoneNumber = 0x3A2E;
inline constexpr uint16_t CallbackTelephoneNumber = 0x3A02;
inline constexpr uint16_t CarTelephoneNumber = 0x3A1E;
inline constexpr uint16_t OtherTelephoneNumber = 0x3A1F;
inline constexpr uint16_t IsdnNumber = 0x3A2D;
inline constexpr uint16_t RadioTelephoneNumber = 0x3A1D;
inline constexpr uint16_t TelexNumber = 0x3A2C;
inline constexpr uint16_t TtyTddPhoneNumber = 0x3A4B;
// Each OtherAddress id is its HomeAddress counterpart plus 6: street 0x3A5D becomes 0x3A63, city
// 0x3A59 becomes 0x3A5F. The BusinessAddress ids follow another order, so no fixed offset reaches
// them.
inline constexpr uint16_t HomeAddressStreet = 0x3A5D;
inline constexpr uint16_t HomeAddressCity = 0x3A59;
inline constexpr uint16_t HomeAddressStateOrProvince = 0x3A5C;
inline constexpr uint16_t HomeAddressPostalCode = 0x3A5B;
inline constexpr uint16_t HomeAddressCountry = 0x3A5A;
inline constexpr uint16_t HomeAddressPostOfficeBox = 0x3A5E;
inline constexpr uint16_t BusinessAddressStreet = 0x3A29;
inline constexpr uint16_t BusinessAddressCity = 0x3A27;
inline constexpr uint16_t BusinessAddressStateOrProvince = 0x3A28;
inline constexpr uint16_t BusinessAddressPostalCode = 0x3A2A;
inline constexpr uint16_t BusinessAddressCountry = 0x3A26;
inline constexpr uint16_t BusinessAddressPostOfficeBox = 0x3A2B;
inline constexpr uint16_t OtherAddressStreet = 0x3A63;
inline constexpr uint16_t OtherAddressCity = 0x3A5F;
inline constexpr uint16_t OtherAddressStateOrProvince = 0x3A62;
inline constexpr uint16_t OtherAddressPostalCode = 0x3A61;
inline constexpr uint16_t OtherAddressCountry = 0x3A60;
inline constexpr uint16_t OtherAddressPostOfficeBox = 0x3A64;
inline constexpr uint16_t Surname = 0x3A11;
inline constexpr uint16_t GivenName = 0x3A06;
inline constexpr uint16_t MiddleName = 0x3A44;
inline constexpr uint16_t DisplayNamePrefix = 0x3A45;
inline constexpr uint16_t Generation = 0x3A05;
inline constexpr uint16_t Nickname = 0x3A4F;
inline constexpr uint16_t Initials = 0x3A0A;
inline constexpr uint16_t CompanyName = 0x3A16;
inline constexpr uint16_t DepartmentName = 0x3A18;
// The job title; a form of address such as "Dr." belongs to DisplayNamePrefix, and a suffix such
// as "Jr." to Generation.
inline constexpr uint16_t Title = 0x3A17;
inline constexpr uint16_t OfficeLocation = 0x3A19;
inline constexpr uint16_t Profession = 0x3A46;
inline constexpr uint16_t ManagerName = 0x3A4E;
inline constexpr uint16_t Assistant = 0x3A30;
inline constexpr uint16_t SpouseName = 0x3A48;
inline constexpr uint16_t ChildrensNames = 0x3A58;
inline constexpr uint16_t Birthday = 0x3A42;
inline constexpr uint16_t WeddingAnniversary = 0x3A41;
inline constexpr uint16_t Gender = 0x3A4D;
inline constexpr uint16_t PersonalHomePage = 0x3A50;
inline constexpr uint16_t BusinessHomePage = 0x3A51;
inline constexpr uint16_t Hobbies = 0x3A43;
inline constexpr uint16_t Language = 0x3A0C;
inline constexpr uint16_t Location = 0x3A0D;
inline constexpr uint16_t Account = 0x3A00;
inline constexpr uint16_t CustomerId = 0x3A4A;
inline constexpr uint16_t GovernmentIdNumber = 0x3A07;
inline constexpr uint16_t OrganizationalIdNumber = 0x3A10;
inline constexpr uint16_t ReferredByName = 0x3A47;
inline constexpr uint16_t FtpSite = 0x3A4C;
} // namespace tag

// Long ids of named properties, grouped by the property set they belong to.
namespace lid {
// PSETID_Appointment
inline constexpr uint32_t AppointmentSequence = 0x8201;
// Values are 0 free, 1 tentative, 2 busy, 3 out of office and 4 working elsewhere.
inline constexpr uint32_t BusyStatus = 0x8205;
inline constexpr uint32_t Location = 0x8208;
inline constexpr uint32_t MeetingWorkspaceUrl = 0x8209;
inline constexpr uint32_t AppointmentStartWhole = 0x820D;
inline constexpr uint32_t AppointmentEndWhole = 0x820E;
inline constexpr uint32_t AppointmentDuration = 0x8213;
// A boolean that marks an all-day event.
inline constexpr uint32_t AppointmentSubType = 0x8215;
inline constexpr uint32_t AppointmentRecur = 0x8216;
inline constexpr uint32_t ResponseStatus = 0x8218;
inline constexpr uint32_t Recurring = 0x8223;
inline constexpr uint32_t RecurrencePattern = 0x8232;
inline constexpr uint32_t TimeZoneStruct = 0x8233;
inline constexpr uint32_t TimeZoneDescription = 0x8234;
inline constexpr uint32_t ToAttendeesString = 0x823B;
inline constexpr uint32_t CcAttendeesString = 0x823C;
inline constexpr uint32_t AppointmentTimeZoneDefinitionStartDisplay = 0x825E;
inline constexpr uint32_t AppointmentTimeZoneDefinitionRecur = 0x8260;

// PSETID_Common
inline constexpr uint32_t ReminderDelta = 0x8501;
inline constexpr uint32_t ReminderTime = 0x8502;
inline constexpr uint32_t ReminderSet = 0x8503;
inline constexpr uint32_t Private = 0x8506;
inline constexpr uint32_t CurrentVersion = 0x8552;
inline constexpr uint32_t CurrentVersionName = 0x8554;
inline constexpr uint32_t TaskMode = 0x8518;
inline constexpr uint32_t Mileage = 0x8534;
inline constexpr uint32_t Billing = 0x8535;
inline constexpr uint32_t Companies = 0x8539;
inline constexpr uint32_t Contacts = 0x853A;

// PSETID_Log
inline constexpr uint32_t LogType = 0x8700;
inline constexpr uint32_t LogStart = 0x8706;
inline constexpr uint32_t LogDuration = 0x8707;
inline constexpr uint32_t LogEnd = 0x8708;
inline constexpr uint32_t LogDocumentPrinted = 0x870E;
inline constexpr uint32_t LogDocumentSaved = 0x870F;
inline constexpr uint32_t LogDocumentRouted = 0x8710;
inline constexpr uint32_t LogDocumentPosted = 0x8711;
inline constexpr uint32_t LogTypeDesc = 0x8712;

// PSETID_Meeting
inline constexpr uint32_t Where = 0x0002;
inline constexpr uint32_t GlobalObjectId = 0x0003;
// GlobalObjectId with the occurrence date zeroed, so that all occurrences of a series share one
// value; use it to group a series and GlobalObjectId to tell one occurrence from another.
inline constexpr uint32_t CleanGlobalObjectId = 0x0023;

// PSETID_Note
inline constexpr uint32_t NoteColor = 0x8B00;
inline constexpr uint32_t NoteWidth = 0x8B02;
inline constexpr uint32_t NoteHeight = 0x8B03;
inline constexpr uint32_t NoteX = 0x8B04;
inline constexpr uint32_t NoteY = 0x8B05;

// PSETID_Task
inline constexpr uint32_t TaskStatus = 0x8101;
// A floating-point fraction from 0.0 to 1.0, not a whole percentage: 0.5 is 50 %.
inline constexpr uint32_t PercentComplete = 0x8102;
inline constexpr uint32_t TaskStartDate = 0x8104;
inline constexpr uint32_t TaskDueDate = 0x8105;
inline constexpr uint32_t TaskDateCompleted = 0x810F;
// Both effort values count minutes.
inline constexpr uint32_t TaskActualEffort = 0x8110;
inline constexpr uint32_t TaskEstimatedEffort = 0x8111;
inline constexpr uint32_t TaskLastUpdate = 0x8115;
inline constexpr uint32_t TaskRecurrence = 0x8116;
inline constexpr uint32_t TaskComplete = 0x811C;
inline constexpr uint32_t TaskOwner = 0x811F;
inline constexpr uint32_t TaskAssigner = 0x8121;
inline constexpr uint32_t TaskFRecurring = 0x8126;

// PSETID_Address
inline constexpr uint32_t FileUnder = 0x8005;
// Selects the mailing address: 0 none, 1 home, 2 work, 3 other.
inline constexpr uint32_t PostalAddressId = 0x8022;
// A contact's web page address, unlike tag::Html, which is a message body.
inline constexpr uint32_t Html = 0x802B;
inline constexpr uint32_t DistributionListName = 0x8053;
inline constexpr uint32_t DistributionListOneOffMembers = 0x8054;
// Runs parallel to DistributionListOneOffMembers: entry n of both describes the same member, so
// keep their order and length equal.
inline constexpr uint32_t DistributionListMembers = 0x8055;
inline constexpr uint32_t InstantMessagingAddress = 0x8062;
inline constexpr uint32_t DistributionListStream = 0x8064;
inline constexpr uint32_t Email1DisplayName = 0x8080; // Email2 and Email3 follow at 0x10 apart
inline constexpr uint32_t Email1AddressType = 0x8082;
// With the 0x10 step, the second address is 0x8093 and the third 0x80A3. The fax ids below
// continue the series at 0x80B3, 0x80C3 and 0x80D3.
inline constexpr uint32_t Email1EmailAddress = 0x8083;
inline constexpr uint32_t Fax1EmailAddress = 0x80B3;
inline constexpr uint32_t Fax2EmailAddress = 0x80C3;
inline constexpr uint32_t Fax3EmailAddress = 0x80D3;
// This and the next two hold a whole address as one text; the WorkAddress ids from 0x8045 hold its
// separate parts.
inline constexpr uint32_t HomeAddress = 0x801A;
inline constexpr uint32_t WorkAddress = 0x801B;
inline constexpr uint32_t OtherAddress = 0x801C;
inline constexpr uint32_t WorkAddressStreet = 0x8045;
inline constexpr uint32_t WorkAddressCity = 0x8046;
inline constexpr uint32_t WorkAddressState = 0x8047;
inline constexpr uint32_t WorkAddressPostalCode = 0x8048;
inline constexpr uint32_t WorkAddressCountry = 0x8049;
inline constexpr uint32_t WorkAddressPostOfficeBox = 0x804A;

// PS_PUBLIC_STRINGS
inline constexpr uint32_t Keywords = 0x2328;
} // namespace lid

} // namespace pst

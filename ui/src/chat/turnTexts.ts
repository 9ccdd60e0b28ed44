// The words a chat turn shows: its phases, the statuses beside them and the refusals of the turn's own
// checks. The driver sets them; the chat view and the tests read them from here.

export const kIdle = "พร้อม";
export const kTurnActive = "มีคำขอที่ยังทำงานอยู่";
export const kRevisePhase = "แก้ข้อความเดิมแล้วส่งใหม่";
export const kCancelBlockedPhase = "ยกเลิกคำขอเดิมแล้ว";
export const kNoPrompt = "ไม่มีคำถามที่รอคำตอบ";
export const kClassifyingPhase = "AI กำลังจำแนกเจตนา";
export const kPromptPhase = "รอคำชี้แจงหรือการยืนยันจากคุณ";
export const kConsentPhase = "Kovra กำลังตรวจการยืนยัน";
export const kWebPhase = "กำลังค้นหรืออ่านเว็บตามสิทธิ์จาก Kovra";
export const kQuestionPhase = "ตอบคำถามก่อนทำคำสั่ง";
export const kWorkerPhase = "กำลังตอบหรือเตรียมผลลัพธ์";
export const kDrainingPhase = "กำลังทยอยแสดงข้อความที่รับแล้ว";
export const kCancelledPhase = "ยกเลิกแล้ว";
export const kFailedPhase = "Kovra หยุดก่อนผลลัพธ์ครบ";
/** The phase of a failed turn none of whose requests reached the service: nothing happened there. */
export const kNotSentPhase = "คำขอนี้ยังไม่ถูกส่งถึง Kovra จึงยังไม่มีผลที่ server";
export const kPreparingStatus = "กำลังตรวจสิทธิ์และเตรียมข้อมูลคำขอ";
export const kBlockedInQuestion =
  "คำตอบก่อนทำคำสั่งไม่ผ่าน ยังไม่มีคำถามยืนยันจาก Kovra หรือสิทธิ์ทำคำสั่ง โปรดกลับไปแก้ข้อความเดิม หรือยกเลิกคำขอนี้";
export const kBlockedInConfirmation =
  "การยืนยันคำขอเดิมยังไม่สำเร็จ Kovra ยังไม่ออกสิทธิ์ทำคำสั่ง โปรดกลับไปแก้ข้อความเดิม หรือยกเลิกคำขอนี้";
export const kNoAnswerReceipt = "Kovra ไม่ส่ง answer receipt และ confirmation prompt";
export const kNoConfirmationPrompt = "Kovra ไม่ส่งคำถามยืนยัน";
export const kIncompletePermission = "Kovra ไม่ได้ออกสิทธิ์ที่สมบูรณ์";
export const kConsentCancelled = "Kovra ยกเลิกคำสั่งแล้ว";
export const kNoFinalAnswer = "Final receipt ไม่มีคำตอบ";
// A streamed phase that failed while its sources or environment were prepared, before its request.
export const kStoppedWhilePreparing = "หยุดระหว่างเตรียมคำขอ — ยังไม่ได้เรียก AI ขั้นนี้";
export const kWebNotice = "แหล่งข้อมูลเว็บที่ใช้ · เก็บหลักฐานในเครื่องคุณ";

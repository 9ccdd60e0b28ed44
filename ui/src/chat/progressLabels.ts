// The Thai label of each progress stage the native side reports while a chat turn runs. Two stages
// read differently while the service classifies the message.

import type { ProgressPhase } from "./chatTypes";

const kLabels: Record<string, string> = {
  // The turn's first request to the service (its memory context): while its connection or TLS
  // handshake stalls, the turn is connecting, and no AI has been called.
  context_request: "กำลังเชื่อมต่อ Kovra และขอ context ของโปรเจกต์ · ยังไม่ได้เรียก AI",
  document_inspect: "Kovra กำลังตรวจและแยกเอกสารโดยไม่เรียก AI",
  document_ready: "ตรวจเอกสารแล้ว พร้อมส่งส่วนอ้างอิงให้ AI",
  environment_read: "Kovra ขออ่านเวอร์ชันเครื่องมือและ metadata ของโปรเจกต์",
  environment_ready: "Kovra เตรียมข้อมูล environment ให้ AI แล้ว",
  code_web_consent: "รอคำตอบ Y/N ให้ AI ค้นเอกสารเพื่อเขียนโค้ด",
  code_web_declined: "คุณเลือก N · AI กำลังเขียนโค้ดต่อโดยไม่ค้นเว็บ",
  code_web_search: "AI พบ API หรือเวอร์ชันที่ต้องตรวจ กำลังค้นเอกสารอ้างอิง",
  code_web_ready: "ได้รับข้อมูลอ้างอิงแล้ว กำลังเขียนโค้ดต่อในขอบเขตเดิม",
  code_web_failed: "ค้นข้อมูลสำหรับโค้ดไม่สำเร็จ กำลังรับรายละเอียดจาก Kovra",
  runtime_stopping: "AI เริ่มส่งโค้ด กำลังหยุด Run ของโปรเจกต์นี้",
  runtime_stopped: "หยุด Run แล้ว พร้อมเตรียม Diff",
  code_receiving: "Kovra กำลังรอหรือรับคำตอบโค้ด ไม่มีเพดานเวลารวม",
  source_scan: "Kovra กำลังสแกนรายการไฟล์ใน Project Space",
  source_ready: "สแกนรายการไฟล์เสร็จแล้ว",
  source_read: "กำลังอ่านไฟล์ที่ Kovra ออกสิทธิ์ให้รีวิว",
  source_read_ready: "อ่านและตรวจ hash ไฟล์ที่เลือกเสร็จแล้ว",
  health_consent: "รออนุญาตตรวจข้อเสนอบนสำเนาชั่วคราว",
  health_build: "กำลังตรวจ Build บนสำเนาข้อเสนอ",
  health_test: "กำลังตรวจ Test บนสำเนาข้อเสนอ",
  health_repair: "ผลตรวจไม่ผ่าน กำลังให้ AI แก้ไขหนึ่งครั้ง",
  health_retest: "กำลังตรวจข้อเสนอที่แก้ไขแล้วอีกครั้ง",
  sending_request: "กำลังส่งคำขอและไฟล์ที่ได้รับสิทธิ์ไปยัง Kovra",
  result_received: "Kovra ส่งผลลัพธ์ครบแล้ว",
  server_received: "Kovra รับคำขอแล้ว กำลังประมวลผลและรอคำตอบ",
  answer_started: "ได้รับข้อความบางส่วน กำลังแสดงผล",
};

const kClassifierLabels: Record<string, string> = {
  sending_request: "กำลังส่งรายชื่อไฟล์และรอ Kovra จำแนกเจตนา",
  result_received: "ได้รับผลจำแนกจาก Kovra แล้ว",
};

function own(table: Record<string, string>, key: string): string | undefined {
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
}

/** The stage's label in the phase, or undefined for a stage the page does not know. */
export function progressLabel(stage: string, phase: ProgressPhase): string | undefined {
  return (phase === "classifier" ? own(kClassifierLabels, stage) : undefined) ?? own(kLabels, stage);
}

// The PDF worker module, imported by the tests to run pdf.js without a Worker.
declare module 'pdfjs-dist/build/pdf.worker.mjs' {
  export const WorkerMessageHandler: unknown;
}

(function () {
  if (typeof PptxGenJS === 'undefined') return;
  const mod = PptxGenJS;
  const Ctor = mod.default !== null && mod.default !== undefined ? mod.default : mod;
  if (typeof Ctor !== 'function' || !Ctor.prototype) return;
  if (Ctor !== mod) {
    const copy = (src) => {
      for (const k of Object.keys(src)) {
        if (k === 'default') continue;
        if (src[k] !== null && src[k] !== undefined && !(k in Ctor)) Ctor[k] = src[k];
      }
    };
    copy(mod);
    if (typeof mod.default === 'object') copy(mod.default);
  }
  globalThis.PptxGenJS = Ctor;
  const addSlide = Ctor.prototype.addSlide;
  Ctor.prototype.addSlide = function (...args) {
    const slide = addSlide.apply(this, args);
    if (this.ShapeType === undefined && Ctor.ShapeType !== undefined) this.ShapeType = Ctor.ShapeType;
    if (this.ChartType === undefined && Ctor.ChartType !== undefined) this.ChartType = Ctor.ChartType;
    return slide;
  };
  Ctor.prototype.writeFile = async function (options) {
    const name = typeof options === 'string' ? options : (options && options.fileName) || 'output.pptx';
    const data = await this.write({ outputType: 'base64' });
    __pnk_write(String(name), data);
    return String(name);
  };
})();
